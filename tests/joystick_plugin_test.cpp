// Tests of the joystick plug-in, loaded beside the driver station and driven
// through the table as network clients would: what the HAL is told, the
// corrections written back, the neutral rule, a console's loss and unloading
// while clients write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ControlRules.h"
#include "RobotView.h"
#include "net/RawWebSocket.h"
#include "ostrelHal/Joystick.h"
#include "support/FailingWrites.h"
#include "support/JoystickRecorder.h"
#include "support/Plugin.h"
#include "support/StderrCapture.h"
#include "support/Wait.h"
#include "zelto/server.h"

namespace {

using testing_support::FailingWrites;
using testing_support::JoystickRecorder;
using testing_support::PluginLibrary;
using testing_support::StderrCapture;
using testing_support::TableClient;
using testing_support::WaitUntil;
using V = zelto::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kEnabled = "/sim/DS_CONTROL/mode/enabled?";
const std::string kEStop = "/sim/DS_CONTROL/mode/estop?";

std::string Key(int joystick, const char* part) {
  return "/sim/joystick/" + std::to_string(joystick) + "/" + part;
}

HALSIM_JoystickState Hal(int32_t joystick) {
  HALSIM_JoystickState s;
  HALSIM_GetJoystickState(joystick, &s);
  return s;
}

std::vector<double> HalAxes(int32_t joystick) {
  const auto s = Hal(joystick);
  return std::vector<double>(s.axes, s.axes + s.axisCount);
}

std::vector<int32_t> HalPovs(int32_t joystick) {
  const auto s = Hal(joystick);
  return std::vector<int32_t>(s.povs, s.povs + s.povCount);
}

bool HalNeutral(int32_t joystick) {
  const auto s = Hal(joystick);
  for (double a : s.axes)
    if (a != 0.0) return false;
  for (int32_t p : s.povs)
    if (p != -1) return false;
  return s.buttons == 0;
}

class JoystickPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALSIM_ResetDriverStationData();
    HALSIM_ResetJoystickData();
    client = std::make_unique<TableClient>();
    ASSERT_TRUE(testing_support::LoadAndStart(ds, testing_support::PluginPath()));
    ASSERT_TRUE(testing_support::LoadAndStart(joy, testing_support::JoystickPluginPath()));
    own = zelto::AddPrefixListener(
        zelto::GetDefaultInstance(), "/sim/joystick/",
        [this](const zelto::EntryNotification& n) {
          if (!(n.flags & ZELTO_NOTIFY_LOCAL)) return;
          std::lock_guard lock(ownMutex);
          ownWrites.push_back(n.name);
        },
        ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL);
  }
  void TearDown() override {
    zelto::RemoveEntryListener(own);
    joy.reset();
    ds.reset();
    client.reset();
  }

  void Enable(bool on) { client->WriteBoolean(kEnabled, on); }

  // A server with the host's console rules.
  std::unique_ptr<zelto::Server> StartServer() {
    zelto::ServerOptions options;
    options.port = 0;
    options.console = ostrel::ConsoleRules(200);
    options.urgentWrite = ostrel::IsUrgentWrite;
    auto server = std::make_unique<zelto::Server>(zelto::GetDefaultInstance(), options);
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }
  // A console past hello that has sent `entries` in one acknowledged set.
  static std::unique_ptr<nettest::RawWebSocket> ConsoleThatWrote(uint16_t port, const std::string& entries) {
    auto console = nettest::RawWebSocket::Connect(port);
    EXPECT_TRUE(console && console->SendText(R"({"type":"hello","version":1,"console":true})") &&
                console->ReadTextContaining("snapshot"));
    EXPECT_TRUE(console && console->SendText(R"({"type":"set","id":1,"entries":[)" + entries + "]}") &&
                console->ReadTextContaining("\"ack\""));
    return console;
  }
  // Loses the console as `how` says and waits for joystick `n` to read neutral.
  static bool LoseAndWaitForNeutral(std::unique_ptr<nettest::RawWebSocket>& console, bool freeze, int32_t n) {
    // A frozen console answers no ping from now on; the server gives up on it.
    if (!freeze) console.reset();
    const bool neutral = WaitUntil([&] { return HalNeutral(n); });
    console.reset();
    return neutral;
  }
  std::vector<std::string> OwnWrites() {
    client->Quiesce();
    std::lock_guard lock(ownMutex);
    return ownWrites;
  }
  void ClearOwnWrites() {
    client->Quiesce();
    std::lock_guard lock(ownMutex);
    ownWrites.clear();
  }

  std::unique_ptr<TableClient> client;
  std::unique_ptr<PluginLibrary> ds, joy;
  ZELTO_EntryListener own = 0;
  std::mutex ownMutex;
  std::vector<std::string> ownWrites;  // guarded by ownMutex
};

TEST_F(JoystickPluginTest, PublishesEveryJoystickEmpty) {
  for (int j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
    EXPECT_TRUE(*client->Get(Key(j, "axes")) == *V::MakeDoubleArray({}));
    EXPECT_TRUE(*client->Get(Key(j, "buttons")) == *V::MakeBooleanArray({}));
    EXPECT_TRUE(*client->Get(Key(j, "povs")) == *V::MakeDoubleArray({}));
    EXPECT_TRUE(*client->Get(Key(j, "name")) == *V::MakeString(""));
  }
}

// What a write settles on in the table, whether it was written back, and
// what the HAL then holds, with the robot enabled.
TEST_F(JoystickPluginTest, WritesAreLimitedWrittenBackAndReachTheHal) {
  Enable(true);
  const std::string longName = std::string(62, 'n') + "\xC3\xA9";
  struct Case {
    const char* name;
    const char* part;
    std::shared_ptr<V> written, settled;
    std::function<void()> expectHal;
  };
  const Case cases[] = {
      {"axes in range", "axes", V::MakeDoubleArray({0.5, -0.25, -0.0}), nullptr,
       [] {
         EXPECT_EQ(HalAxes(2), (std::vector<double>{0.5, -0.25, 0}));
       }},
      {"axes out of range", "axes", V::MakeDoubleArray({1.5, -2, std::nan(""), kInf, -kInf}),
       V::MakeDoubleArray({1, -1, 0, 1, -1}),
       [] {
         EXPECT_EQ(HalAxes(2), (std::vector<double>{1, -1, 0, 1, -1}));
       }},
      {"too many axes", "axes", V::MakeDoubleArray(std::vector<double>(13, 0.75)),
       V::MakeDoubleArray(std::vector<double>(12, 0.75)),
       [] { EXPECT_EQ(HalAxes(2), std::vector<double>(12, 0.75)); }},
      {"axes of another kind", "axes", V::MakeBooleanArray({1}),
       V::MakeDoubleArray(std::vector<double>(12, 0.75)), [] { EXPECT_EQ(HalAxes(2).size(), 12u); }},
      {"axes as one number", "axes", V::MakeDouble(0.5), V::MakeDoubleArray(std::vector<double>(12, 0.75)),
       [] {}},
      {"no axes", "axes", V::MakeDoubleArray({}), nullptr, [] { EXPECT_TRUE(HalAxes(2).empty()); }},
      {"buttons", "buttons", V::MakeBooleanArray({1, 0, 1}), nullptr,
       [] {
         EXPECT_EQ(Hal(2).buttons, 0b101u);
         EXPECT_EQ(Hal(2).buttonCount, 3);
       }},
      {"too many buttons", "buttons", V::MakeBooleanArray(std::vector<int>(33, 1)),
       V::MakeBooleanArray(std::vector<int>(32, 1)), [] { EXPECT_EQ(Hal(2).buttons, 0xFFFFFFFFu); }},
      {"buttons as doubles", "buttons", V::MakeDoubleArray({1}), V::MakeBooleanArray(std::vector<int>(32, 1)),
       [] {}},
      {"hats", "povs", V::MakeDoubleArray({0, 90, 359, -1}), nullptr,
       [] {
         EXPECT_EQ(HalPovs(2), (std::vector<int32_t>{0, 90, 359, -1}));
       }},
      {"hats out of range", "povs", V::MakeDoubleArray({359.6, 720, 45.4, -5, std::nan(""), kInf, -0.0}),
       V::MakeDoubleArray({0, 0, 45, -1, -1, -1, 0}),
       [] {
         EXPECT_EQ(HalPovs(2), (std::vector<int32_t>{0, 0, 45, -1, -1, -1, 0}));
       }},
      {"too many hats", "povs", V::MakeDoubleArray(std::vector<double>(20, 180)),
       V::MakeDoubleArray(std::vector<double>(12, 180)),
       [] { EXPECT_EQ(HalPovs(2), std::vector<int32_t>(12, 180)); }},
      {"name", "name", V::MakeString("Pad \xE2\x98\x85"), nullptr,
       [] { EXPECT_STREQ(Hal(2).name, "Pad \xE2\x98\x85"); }},
      {"long name", "name", V::MakeString(longName + "tail"), V::MakeString(longName.substr(0, 62)),
       [&] { EXPECT_EQ(std::string(Hal(2).name), longName.substr(0, 62)); }},
      {"name of another kind", "name", V::MakeBoolean(true), V::MakeString(longName.substr(0, 62)), [] {}},
      // Cleaned as a hello's name is: nothing that drives a terminal or
      // reorders text reaches the HAL, the robot view or a log.
      {"name with escape sequences", "name", V::MakeString("Pad\x1b[2J\x1b]0;x\x07\r\n"),
       V::MakeString("Pad?[2J?]0;x???"), [] { EXPECT_STREQ(Hal(2).name, "Pad?[2J?]0;x???"); }},
      {"name with C1 controls", "name",
       V::MakeString("a\xC2\x9B"
                     "31mb\xC2\x85"
                     "c\xC2\x80\xC2\x9F"),
       V::MakeString("a?31mb?c??"), [] { EXPECT_STREQ(Hal(2).name, "a?31mb?c??"); }},
      {"name with bidi controls", "name",
       V::MakeString("\xE2\x80\xAE"
                     "dap\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"),
       V::MakeString("?dap??????"), [] { EXPECT_STREQ(Hal(2).name, "?dap??????"); }},
      {"name with invisible characters", "name",
       V::MakeString("P\xE2\x80\x8B"
                     "ad\xEF\xBB\xBF"),
       V::MakeString("P?ad?"), [] { EXPECT_STREQ(Hal(2).name, "P?ad?"); }},
      {"long name with controls", "name", V::MakeString("\x1b" + longName + "tail"),
       V::MakeString("?" + longName.substr(0, 62)),
       [&] { EXPECT_EQ(std::string(Hal(2).name), "?" + longName.substr(0, 62)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOwnWrites();
    client->Write(Key(2, c.part), c.written);
    const auto settled = c.settled ? c.settled : c.written;
    EXPECT_TRUE(*client->Get(Key(2, c.part)) == *settled);
    EXPECT_EQ(OwnWrites().size(), c.settled ? 1u : 0u);
    c.expectHal();
  }
  // Another joystick was never touched.
  EXPECT_EQ(Hal(3).axisCount, 0);
}

// The host explains each correction in the writer's ack.
TEST_F(JoystickPluginTest, TheHostNamesTheReasonOfEachCorrection) {
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  struct Case {
    std::string key;
    std::shared_ptr<V> written;
    const char* reason;
  };
  const Case cases[] = {{Key(0, "axes"), V::MakeDoubleArray({2}), "-1 to 1"},
                        {Key(1, "axes"), V::MakeDouble(2), "takes a double[]"},
                        {Key(2, "buttons"), V::MakeBooleanArray(std::vector<int>(40, 1)), "32 buttons"},
                        {Key(3, "buttons"), V::MakeString("x"), "takes a boolean[]"},
                        {Key(4, "povs"), V::MakeDoubleArray({400}), "0 to 359"},
                        {Key(5, "name"), V::MakeString(std::string(80, 'x')), "63 bytes"},
                        {Key(0, "name"), V::MakeString("Pad\xE2\x80\xAE"), "bidi"}};
  for (const auto& c : cases) {
    client->Write(c.key, c.written);
    EXPECT_NE(ostrel::SettledReason(inst, c.key, *c.written, *client->Get(c.key)).find(c.reason),
              std::string::npos)
        << c.key;
  }
}

// A correction never overwrites a newer write that came meanwhile.
TEST_F(JoystickPluginTest, CorrectionsNeverOverwriteANewerWrite) {
  Enable(true);
  client->SendAtOnce(
      {{Key(0, "axes"), V::MakeDoubleArray({5, 5})}, {Key(0, "axes"), V::MakeDoubleArray({0.25})}});
  client->SendAtOnce({{Key(0, "povs"), V::MakeString("up")}, {Key(0, "povs"), V::MakeDoubleArray({270})}});
  client->Quiesce();
  EXPECT_TRUE(*client->Get(Key(0, "axes")) == *V::MakeDoubleArray({0.25}));
  EXPECT_TRUE(*client->Get(Key(0, "povs")) == *V::MakeDoubleArray({270}));
  EXPECT_EQ(HalAxes(0), std::vector<double>{0.25});
  EXPECT_EQ(HalPovs(0), std::vector<int32_t>{270});
}

// Disabled, stopped, or enabled again: the HAL holds neutral (with the
// counts the table holds) until a part is written afresh while enabled.
TEST_F(JoystickPluginTest, EveryJoystickReadsNeutralUntilFreshInputWhileEnabled) {
  auto drive = [&] {
    for (int j : {0, 5}) {
      client->Write(Key(j, "axes"), V::MakeDoubleArray({0.5, -1}));
      client->Write(Key(j, "buttons"), V::MakeBooleanArray({1, 1}));
      client->Write(Key(j, "povs"), V::MakeDoubleArray({90}));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> stop, restart;
  };
  const Case cases[] = {
      {"disabled", [&] { Enable(false); }, [&] { Enable(true); }},
      {"emergency stop", [&] { client->WriteBoolean(kEStop, true); },
       [&] {
         client->WriteBoolean(kEStop, false);
         Enable(true);
       }},
      {"mode change", [&] { client->WriteBoolean("/sim/DS_CONTROL/mode/auto?", true); },
       [&] { Enable(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enable(true);
    drive();
    ASSERT_FALSE(HalNeutral(0));
    ASSERT_FALSE(HalNeutral(5));
    JoystickRecorder rec;
    c.stop();
    EXPECT_TRUE(HalNeutral(0));
    EXPECT_TRUE(HalNeutral(5));
    EXPECT_EQ(Hal(5).axisCount, 2);  // still connected
    // The six joysticks are set neutral in one call each, none torn.
    const auto calls = rec.Calls();
    ASSERT_GE(calls.size(), 6u);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(calls[j].event.call, HALSIM_JOYSTICK_NEUTRAL);

    // Input while disabled: held, counted, not applied.
    client->Write(Key(0, "axes"), V::MakeDoubleArray({0.25, 0.25, 0.25}));
    EXPECT_TRUE(HalNeutral(0));
    EXPECT_EQ(Hal(0).axisCount, 3);
    c.restart();
    EXPECT_TRUE(HalNeutral(0));
    EXPECT_TRUE(HalNeutral(5));
    // Fresh input, part by part.
    client->Write(Key(5, "buttons"), V::MakeBooleanArray({0, 1}));
    EXPECT_EQ(Hal(5).buttons, 0b10u);
    EXPECT_EQ(HalAxes(5), (std::vector<double>{0, 0}));
    EXPECT_EQ(HalPovs(5), std::vector<int32_t>{-1});
    client->Write(Key(5, "axes"), V::MakeDoubleArray({0.5, -1}));  // the same as before still counts
    EXPECT_EQ(HalAxes(5), (std::vector<double>{0.5, -1}));
    client->WriteBoolean("/sim/DS_CONTROL/mode/teleop?", true);
  }
}

// Clients write sticks while others enable, disable and stop the robot at
// random; whenever the robot ends disabled, every joystick reads neutral.
TEST_F(JoystickPluginTest, NoInputOutlivesADisableItRacedWith) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Joined however the round ends, a failed wait included.
    struct StopAndJoin {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~StopAndJoin() {
        stop = true;
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
    } joinWriters{stop, writers};
    for (int t = 0; t < 3; ++t)
      writers.emplace_back([&, t] {
        TableClient me;
        std::mt19937 rng(round * 10 + t);
        for (int i = 0; !stop; ++i) {
          const int j = static_cast<int>(rng() % 6);
          me.Send(Key(j, "axes"), V::MakeDoubleArray({0.5, -0.5}));
          me.Send(Key(j, "buttons"), V::MakeBooleanArray({1}));
          me.Send(Key(j, "povs"), V::MakeDoubleArray({180}));
          // Full speed, but never far ahead of the listeners: the operator's
          // writes must not wait behind an unbounded queue of these.
          if (i % 16 == 15) me.Quiesce();
        }
        me.Quiesce();
      });
    TableClient operatorClient;
    std::mt19937 rng(round);
    for (int i = 0; i < 20; ++i) {
      operatorClient.Send(kEnabled, V::MakeBoolean(rng() % 2));
      if (rng() % 5 == 0) operatorClient.Send(kEStop, V::MakeBoolean(rng() % 2));
    }
    operatorClient.Send(kEnabled, V::MakeBoolean(false));
    operatorClient.Quiesce();
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(HalNeutral(j)) << j;
    stop = true;
    for (auto& w : writers) w.join();
    client->Quiesce();
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(HalNeutral(j)) << j;
    client->WriteBoolean(kEStop, false);
  }
}

// Unloaded while clients write as fast as they can: no thread or listener
// of the plug-in is left, and nothing moves the robot any more.
TEST_F(JoystickPluginTest, UnloadWhileClientsWriteLeavesEveryJoystickNeutral) {
  Enable(true);
  const int threadsBefore = testing_support::ThreadCount();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
      writers.emplace_back([&, t] {
        TableClient me;
        double v = 0.1 * (t + 1);
        while (!stop) {
          me.Send(Key(t, "axes"), V::MakeDoubleArray({v, -v}));
          me.Send(Key(t, "buttons"), V::MakeBooleanArray({1, 0, 1}));
          ++sent;
        }
        me.Quiesce();
      });
    ASSERT_TRUE(WaitUntil([&] { return !HalNeutral(0) && !HalNeutral(1) && !HalNeutral(2); }));
    joy.reset();  // unloads while the writes go on
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(HalNeutral(j)) << j;
    const int before = sent.load();
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > before + 30; }));
    stop = true;
    for (auto& w : writers) w.join();
    client->Quiesce();
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(HalNeutral(j)) << j;
    ASSERT_TRUE(testing_support::LoadAndStart(joy, testing_support::JoystickPluginPath()));
  }
  EXPECT_EQ(testing_support::ThreadCount(), threadsBefore);
}

// The host publishes what the HAL holds of each joystick, read-only to
// clients, the arrays as long as the HAL's counts.
TEST_F(JoystickPluginTest, TheRobotViewShowsWhatTheHalHolds) {
  ostrel::RobotView view(zelto::GetDefaultInstance(), false);
  view.Start();
  auto shows = [&](const std::string& key, const std::shared_ptr<V>& want) {
    return WaitUntil([&] {
      auto v = client->Get(key);
      return v && *v == *want;
    });
  };
  EXPECT_TRUE(shows("/ostrel/joystick/3/axes", V::MakeDoubleArray({})));
  Enable(true);
  client->Write(Key(3, "axes"), V::MakeDoubleArray({0.5, -2}));
  client->Write(Key(3, "buttons"), V::MakeBooleanArray({0, 1}));
  client->Write(Key(3, "povs"), V::MakeDoubleArray({270}));
  client->Write(Key(3, "name"), V::MakeString("Pad"));
  EXPECT_TRUE(shows("/ostrel/joystick/3/axes", V::MakeDoubleArray({0.5, -1})));
  EXPECT_TRUE(shows("/ostrel/joystick/3/buttons", V::MakeBooleanArray({0, 1})));
  EXPECT_TRUE(shows("/ostrel/joystick/3/povs", V::MakeDoubleArray({270})));
  EXPECT_TRUE(shows("/ostrel/joystick/3/name", V::MakeString("Pad")));
  Enable(false);
  EXPECT_TRUE(shows("/ostrel/joystick/3/axes", V::MakeDoubleArray({0, 0})));
  EXPECT_TRUE(shows("/ostrel/joystick/3/buttons", V::MakeBooleanArray({0, 0})));
  EXPECT_TRUE(shows("/ostrel/joystick/3/povs", V::MakeDoubleArray({-1})));
  view.Stop();
}

// A console that enabled the robot and feeds a joystick is lost: the host's
// rules disable the robot, and the joystick reads neutral.
TEST_F(JoystickPluginTest, LosingTheConsoleThatFeedsAJoystickMakesItNeutral) {
  auto server = StartServer();
  for (bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "frozen" : "closed");
    auto console = ConsoleThatWrote(
        server->GetPort(), R"({"key":"/sim/DS_CONTROL/mode/enabled?","kind":"boolean","value":true},)"
                           R"({"key":"/sim/joystick/1/axes","kind":"double[]","value":[0.5,1]},)"
                           R"({"key":"/sim/joystick/1/buttons","kind":"boolean[]","value":[true]})");
    ASSERT_EQ(HalAxes(1), (std::vector<double>{0.5, 1}));
    EXPECT_TRUE(LoseAndWaitForNeutral(console, freeze, 1));
    // The feeds go neutral first and the robot is disabled after them.
    EXPECT_TRUE(WaitUntil([] { return HALSIM_GetDriverStationEnabled() == 0; }))
        << "the robot stayed enabled";
  }
  server->Stop();
}

// A console that only feeds a joystick, while someone else keeps the robot
// enabled, is lost: the joystick reads neutral, the robot stays enabled.
TEST_F(JoystickPluginTest, LosingAConsoleThatOnlyFeedsAJoystickMakesItNeutral) {
  auto server = StartServer();
  Enable(true);  // a client that is no console
  for (bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "frozen" : "closed");
    auto console =
        ConsoleThatWrote(server->GetPort(),
                         R"({"key":"/sim/joystick/4/axes","kind":"double[]","value":[0.5,-1]},)"
                         R"({"key":"/sim/joystick/4/buttons","kind":"boolean[]","value":[true,false,true]},)"
                         R"({"key":"/sim/joystick/4/povs","kind":"double[]","value":[90]})");
    ASSERT_EQ(HalAxes(4), (std::vector<double>{0.5, -1}));
    EXPECT_TRUE(LoseAndWaitForNeutral(console, freeze, 4));
    EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 1) << "the robot was not this console's to disable";
    // The table shows the parts at rest too, as long as they were.
    EXPECT_TRUE(WaitUntil([&] {
      auto axes = zelto::GetEntryValue(zelto::GetEntry(zelto::GetDefaultInstance(), Key(4, "axes")));
      return axes && *axes == *V::MakeDoubleArray({0, 0});
    }));
  }
  server->Stop();
}

// ---- Failures --------------------------------------------------------------

// A listener that fails on every call is told on stderr once, with what it
// threw; it and the other listeners go on being called.
TEST_F(JoystickPluginTest, AFailingListenerIsReportedOnceAndTheOthersKeepRunning) {
  Enable(true);
  StderrCapture err;
  {
    // Only a correction writes: the axes out of range fail, the others pass.
    FailingWrites failure(Key(0, "axes"), "no memory for a value");
    client->Write(Key(0, "axes"), V::MakeDoubleArray({2}));
    client->Write(Key(0, "axes"), V::MakeDoubleArray({-3}));
    client->Write(Key(1, "axes"), V::MakeDoubleArray({0.5}));
    client->Write(Key(0, "axes"), V::MakeDoubleArray({0.25}));
    EXPECT_EQ(failure.Count(), 2);
  }
  EXPECT_EQ(err.Count("Joysticks: the listener of " + Key(0, "axes") + " failed: no memory for a value"), 1u)
      << err.Text();
  EXPECT_EQ(err.Count("failed"), 1u) << err.Text();
  EXPECT_EQ(HalAxes(1), std::vector<double>{0.5});
  EXPECT_EQ(HalAxes(0), std::vector<double>{0.25});
}

// A start that fails returns non-zero with the reason on stderr and leaves
// no driver-station callback and no listener; a later start does all of it.
TEST(JoystickPluginStart, FailedStartReturnsNonZeroAndLeavesNothingRunning) {
  HALSIM_ResetDriverStationData();
  HALSIM_ResetJoystickData();
  TableClient client;
  PluginLibrary joy(testing_support::JoystickPluginPath());
  ASSERT_TRUE(joy.Loaded()) << joy.Error();
  {
    StderrCapture err;
    FailingWrites failure(Key(3, "povs"), "no memory for a value");
    EXPECT_EQ(joy.Init(), 1);
    EXPECT_EQ(err.Count("Joysticks: cannot start: no memory for a value\n"), 1u) << err.Text();
  }
  // A disable sets nothing neutral: no callback heard it.
  const double held[] = {0.5};
  HALSIM_SetJoystickAxes(0, 1, held);
  HALSIM_SetDriverStationEnabled(true);
  HALSIM_SetDriverStationEnabled(false);
  EXPECT_EQ(HalAxes(0), std::vector<double>{0.5});
  // A write reaches neither the HAL nor a correction.
  client.Write(Key(1, "axes"), V::MakeDoubleArray({7}));
  EXPECT_TRUE(HalAxes(1).empty());
  EXPECT_TRUE(*client.Get(Key(1, "axes")) == *V::MakeDoubleArray({7}));

  ASSERT_EQ(joy.Init(), 0);
  HALSIM_SetDriverStationEnabled(true);
  client.Write(Key(1, "axes"), V::MakeDoubleArray({7}));
  EXPECT_EQ(HalAxes(1), std::vector<double>{1});
  HALSIM_SetDriverStationEnabled(false);
  EXPECT_TRUE(HalNeutral(0));
}

}  // namespace
