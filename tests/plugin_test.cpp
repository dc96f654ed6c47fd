// Tests of the plug-in's lifecycle: loading, the published table, the tick
// loop, unloading. The plug-in is loaded with dlopen like the host does.
#include "support/Plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ExtensionLoader.h"
#include "support/FailingWrites.h"
#include "support/HalRecorder.h"
#include "support/StderrCapture.h"

namespace {

using testing_support::FailingWrites;
using testing_support::HalCall;
using testing_support::HalRecorder;
using testing_support::PluginLibrary;
using testing_support::StderrCapture;
using testing_support::TableClient;

constexpr const char* kControl = "/sim/DS_CONTROL/";

size_t Count(const std::vector<HalCall>& calls, HALSIM_DriverStationCall which) {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.call == which; }));
}

// Tests that must see a process in which no plug-in ran yet; ctest runs every
// test in a process of its own.
bool FreshProcess() { return zelto::GetEntries(zelto::GetDefaultInstance(), kControl).empty(); }

TEST(PluginLifecycle, LoadingWithoutInitCreatesNoThreadAndNoEntries) {
  if (!FreshProcess()) GTEST_SKIP() << "needs a process of its own (run through ctest)";
  const int before = testing_support::ThreadCount();
  PluginLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  EXPECT_EQ(testing_support::ThreadCount(), before);
  EXPECT_TRUE(zelto::GetEntries(zelto::GetDefaultInstance(), kControl).empty());
}

TEST(PluginLifecycle, InitPublishesTheEightEntriesWithoutTouchingTheHal) {
  HALSIM_ResetDriverStationData();
  HalRecorder hal;
  TableClient client;
  // Made earlier by a client: one of another kind, one of the right kind.
  client.WriteString("/sim/DS_CONTROL/alliance/station", "two");
  client.WriteDouble("/sim/DS_CONTROL/timing_hz", 75);

  PluginLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  EXPECT_EQ(lib.Init(), 0);

  struct Expected {
    const char* key;
    ZELTO_Type kind;
    double value;
  };
  const Expected expected[] = {
      {"/sim/DS_CONTROL/timing_hz", ZELTO_DOUBLE, 50.0},
      {"/sim/DS_CONTROL/mode/teleop?", ZELTO_BOOLEAN, 1},
      {"/sim/DS_CONTROL/mode/auto?", ZELTO_BOOLEAN, 0},
      {"/sim/DS_CONTROL/mode/test?", ZELTO_BOOLEAN, 0},
      {"/sim/DS_CONTROL/mode/enabled?", ZELTO_BOOLEAN, 0},
      {"/sim/DS_CONTROL/mode/estop?", ZELTO_BOOLEAN, 0},
      {"/sim/DS_CONTROL/alliance/station", ZELTO_DOUBLE, 1.0},
      {"/sim/DS_CONTROL/alliance/red?", ZELTO_BOOLEAN, 1},
  };
  EXPECT_EQ(zelto::GetEntries(zelto::GetDefaultInstance(), kControl).size(), 8u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    auto v = client.Get(e.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type(), e.kind);
    EXPECT_EQ(e.kind == ZELTO_DOUBLE ? v->GetDouble() : v->GetBoolean(), e.value);
  }

  // No listener of the plug-in heard its own writes: after a few ticks the
  // HAL has seen new-data notices and nothing else.
  ASSERT_TRUE(hal.WaitFor([](auto& calls) { return Count(calls, HALSIM_DS_NEW_DATA) >= 3; }));
  client.Quiesce();
  auto calls = hal.Calls();
  EXPECT_EQ(Count(calls, HALSIM_DS_NEW_DATA), calls.size());
}

TEST(PluginLifecycle, TickLoopAnnouncesNewDataAtTheRateAndNoMatchTimeWhileDisabled) {
  HALSIM_ResetDriverStationData();
  HalRecorder hal;
  PluginLibrary lib;
  ASSERT_EQ(lib.Init(), 0);
  constexpr size_t kTicks = 15;
  ASSERT_TRUE(hal.WaitFor([](auto& calls) { return Count(calls, HALSIM_DS_NEW_DATA) >= kTicks; }));
  auto calls = hal.Calls();
  EXPECT_EQ(Count(calls, HALSIM_DS_MATCH_TIME), 0u);
  std::vector<int64_t> times;
  for (auto& c : calls)
    if (c.call == HALSIM_DS_NEW_DATA) times.push_back(c.monotonicNs);
  // 14 intervals of about 20 ms; the bounds are loose on purpose.
  const double meanMs = (times[kTicks - 1] - times[0]) / 1e6 / (kTicks - 1);
  EXPECT_GE(meanMs, 19.0);
  EXPECT_LT(meanMs, 200.0);
}

TEST(PluginLifecycle, SecondInitPublishesNothingAndStartsNoThread) {
  HALSIM_ResetDriverStationData();
  PluginLibrary lib;
  ASSERT_EQ(lib.Init(), 0);
  TableClient client;
  client.WriteBoolean("/sim/DS_CONTROL/alliance/red?", false);
  const int threads = testing_support::ThreadCount();
  EXPECT_EQ(lib.Init(), 0);
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  EXPECT_EQ(client.Get("/sim/DS_CONTROL/alliance/red?")->GetBoolean(), 0);  // not republished

  HalRecorder hal;
  client.WriteBoolean("/sim/DS_CONTROL/mode/enabled?", true);
  // One set of listeners: one HAL update, not two.
  EXPECT_EQ(Count(hal.CallsOn(client.DispatcherThread()), HALSIM_DS_ENABLED), 1u);
}

TEST(PluginLifecycle, UnloadWhileTickingJoinsTheThreadAndRemovesTheListeners) {
  HALSIM_ResetDriverStationData();
  const int before = testing_support::ThreadCount();
  TableClient client;  // its listeners start the library's threads if needed
  const int base = testing_support::ThreadCount();
  {
    HalRecorder hal;
    PluginLibrary lib;
    ASSERT_EQ(lib.Init(), 0);
    client.WriteBoolean("/sim/DS_CONTROL/mode/enabled?", true);
    ASSERT_TRUE(hal.WaitFor([](auto& calls) { return Count(calls, HALSIM_DS_MATCH_TIME) >= 2; }));
    lib.Close();
    EXPECT_EQ(dlopen(testing_support::PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the plug-in stayed loaded";
  }
  EXPECT_EQ(testing_support::ThreadCount(), base);
  EXPECT_GE(base, before);

  // Writes after the unload reach no listener of the gone instance.
  HalRecorder hal;
  client.WriteBoolean("/sim/DS_CONTROL/mode/enabled?", false);
  client.WriteDouble("/sim/DS_CONTROL/alliance/station", 9);
  EXPECT_TRUE(hal.Calls().empty());
  EXPECT_EQ(client.Get("/sim/DS_CONTROL/alliance/station")->GetDouble(), 9);
}

// A start that fails, whether before any listener is registered or after
// all but one, returns non-zero with the reason on stderr and leaves nothing
// running; a later start does all of it.
TEST(PluginLifecycle, FailedStartReturnsNonZeroAndLeavesNoThreadAndNoListener) {
  const std::string enabled = "/sim/DS_CONTROL/mode/enabled?", station = "/sim/DS_CONTROL/alliance/station";
  for (const char* failing : {"/sim/DS_CONTROL/timing_hz", "/sim/DS_CONTROL/alliance/red?"}) {
    SCOPED_TRACE(failing);
    HALSIM_ResetDriverStationData();
    TableClient client;
    const int threads = testing_support::ThreadCount();
    PluginLibrary lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    std::string out;
    StderrCapture err;
    {
      FailingWrites failure(failing, "no memory for a value");
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(lib.Init(), 1);
      out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(failure.Count(), 1);
    }
    EXPECT_EQ(err.Count("DriverStationZelto: cannot start: no memory for a value\n"), 1u) << err.Text();
    EXPECT_NE(out.find("DriverStationZelto Initializing."), std::string::npos) << out;
    EXPECT_EQ(out.find("Initialized!"), std::string::npos) << out;
    EXPECT_EQ(testing_support::ThreadCount(), threads);

    HalRecorder hal;
    client.WriteBoolean(enabled, true);
    client.WriteDouble(station, 9);
    EXPECT_TRUE(hal.Calls().empty());
    EXPECT_EQ(client.Get(station)->GetDouble(), 9);  // no listener corrected it

    ASSERT_EQ(lib.Init(), 0);
    EXPECT_EQ(testing_support::ThreadCount(), threads + 1);
    client.WriteBoolean(enabled, true);
    EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 1);
  }
}

// The host takes a failed start for a failed load, names the plug-in and
// the entry point's result, and unloads it; the plug-in has said why.
TEST(PluginLifecycle, HostReportsAFailedStartOfEitherPlugInAndUnloadsIt) {
  struct Case {
    std::string path;
    std::string failingKey;
    std::string reason;
  };
  const Case cases[] = {
      {testing_support::PluginPath(), "/sim/DS_CONTROL/mode/estop?",
       "DriverStationZelto: cannot start: injected"},
      {testing_support::JoystickPluginPath(), "/sim/joystick/5/name", "Joysticks: cannot start: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ostrel::ExtensionLoader loader;
    std::string error;
    {
      FailingWrites failure(c.failingKey, "injected");
      StderrCapture err;
      EXPECT_FALSE(loader.Load(c.path, &error));
      EXPECT_EQ(err.Count(c.reason), 1u) << err.Text();
    }
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find("HALSIM_InitExtension returned 1"), std::string::npos) << error;
    EXPECT_EQ(dlopen(c.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plug-in stayed loaded";
  }
}

TEST(PluginLifecycle, ReloadCyclesWhileAClientWrites) {
  TableClient client;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      client.Send("/sim/DS_CONTROL/mode/enabled?", zelto::Value::MakeBoolean(i % 2));
      client.Send("/sim/DS_CONTROL/alliance/station", zelto::Value::MakeDouble(i % 7));
      std::this_thread::yield();
    }
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    PluginLibrary lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.Init(), 0);
  }
  stop = true;
  writer.join();
  client.Quiesce();
}

}  // namespace
