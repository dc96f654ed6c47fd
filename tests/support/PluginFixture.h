// PluginFixture.h: a test fixture with a fresh driver-station plug-in loaded
// and started, a table client to drive it and the HAL's calls recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/HalRecorder.h"
#include "support/Plugin.h"

namespace testing_support {

// SetUp resets the HAL, starts the recorder and the client, then loads and
// starts the plug-in; TearDown unloads it (its thread and listeners stop)
// before the client and the recorder go. A fixture that owns more overrides
// both and calls these: SetUp first, TearDown last.
class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An entry's value; each EXPECTs the entry to hold that kind, and returns
  // false, NaN or "<none>" when it does not.
  bool Bool(const std::string& key);
  double Double(const std::string& key);
  std::string String(const std::string& key);

  std::unique_ptr<HalRecorder> hal;
  std::unique_ptr<TableClient> client;
  std::unique_ptr<PluginLibrary> lib;
  std::thread::id dispatcher;  // the table library's thread, which runs the plug-in's listeners
};

}  // namespace testing_support
