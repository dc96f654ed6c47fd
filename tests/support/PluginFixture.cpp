// PluginFixture.cpp: loading the plug-in for a test and reading the table.
#include "support/PluginFixture.h"

#include <cmath>

namespace testing_support {

void PluginFixture::SetUp() {
  HALSIM_ResetDriverStationData();
  // The recorder and the client exist before the plug-in starts, so HAL calls and table writes
  // made during Init are recorded as well.
  hal = std::make_unique<HalRecorder>();
  client = std::make_unique<TableClient>();
  lib = std::make_unique<PluginLibrary>();
  // ASSERT_ returns from SetUp on failure, so Init is not called on a library that did not load.
  ASSERT_TRUE(lib->Loaded()) << lib->Error();
  ASSERT_EQ(lib->Init(), 0);
  dispatcher = client->DispatcherThread();
}

void PluginFixture::TearDown() {
  lib.reset();
  client.reset();
  hal.reset();
}

bool PluginFixture::Bool(const std::string& key) {
  auto v = client->Get(key);
  EXPECT_TRUE(v && v->IsBoolean()) << key;
  // EXPECT_TRUE lets the function go on, so null and kind are tested again before the value is
  // read.
  return v && v->IsBoolean() && v->GetBoolean() != 0;
}

double PluginFixture::Double(const std::string& key) {
  auto v = client->Get(key);
  EXPECT_TRUE(v && v->IsDouble()) << key;
  return v && v->IsDouble() ? v->GetDouble() : std::nan("");
}

std::string PluginFixture::String(const std::string& key) {
  auto v = client->Get(key);
  EXPECT_TRUE(v && v->IsString()) << key;
  return v && v->IsString() ? v->GetString() : "<none>";
}

}  // namespace testing_support
