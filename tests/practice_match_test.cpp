// Tests of the host's practice match: it runs the real plug-in in-process, starts and
// interrupts matches through the table as clients would, and checks what the robot did (HAL)
// and what the table shows; plus the host's options and one match over the network.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PracticeMatch.h"
#include "drivora/ControlTable.h"
#include "support/PluginFixture.h"
#include "support/Subprocess.h"
#include "support/Wait.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace {

using ostrel::PracticeMatch;
using ostrel::PracticeMatchDurations;
using testing_support::HalCall;

const std::string kRunning = ostrel::kPracticeMatchRunningKey;
const std::string kPhase = ostrel::kPracticeMatchPhaseKey;
const std::string kTimeLeft = ostrel::kPracticeMatchTimeLeftKey;
const std::string kResult = ostrel::kPracticeMatchResultKey;
const std::string kTeleop = control::kTeleop.key;
const std::string kAuto = control::kAuto.key;
const std::string kTest = control::kTest.key;
const std::string kEnabled = control::kEnabled.key;
const std::string kEStop = control::kEStop.key;
const std::string kRobotEnabled = "/ostrel/driver_station/enabled";  // what the host shows of the HAL

constexpr auto kWait = std::chrono::seconds(10);
// Phases that never run out while a test acts in them, and one that ends
// soon, for getting past autonomous.
constexpr double kLong = 60;
constexpr double kShort = 0.3;

// Every write to the match's entries of one instance, in the order they were
// made (one dispatcher thread hears them all).
class MatchLog {
 public:
  struct Write {
    std::string key;
    std::shared_ptr<const zelto::Value> value;
    bool local;  // written by the host itself
  };

  explicit MatchLog(ZELTO_Inst inst, std::vector<std::string> keys = {kRunning, kPhase, kTimeLeft, kResult}) {
    for (const std::string& key : keys) {
      m_listeners.push_back(zelto::AddEntryListener(
          zelto::GetEntry(inst, key),
          [this](const zelto::EntryNotification& n) {
            {
              std::lock_guard lock(m_mutex);
              m_writes.push_back({n.name, n.value, (n.flags & ZELTO_NOTIFY_LOCAL) != 0});
            }
            m_changed.notify_all();
          },
          ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL));
    }
  }
  ~MatchLog() {
    for (auto l : m_listeners) zelto::RemoveEntryListener(l);
  }

  std::vector<Write> Writes() {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  bool WaitFor(const std::function<bool(const std::vector<Write>&)>& pred) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return pred(m_writes); });
  }
  // The host's own running? false writes: one at Start, one per match end.
  static size_t FalseWrites(const std::vector<Write>& writes) {
    return std::count_if(writes.begin(), writes.end(), [](const Write& w) {
      return w.local && w.key == kRunning && w.value->IsBoolean() && !w.value->GetBoolean();
    });
  }
  // The host's idle states published, one at Start and one per match end:
  // its running? false writes that follow its time_left 0. A false the
  // listener writes back alone (a start refused under the emergency stop, a
  // value of another kind) is none.
  static size_t Ends(const std::vector<Write>& writes) {
    size_t ends = 0, idle = 0;
    for (const Write& w : writes) {
      if (!w.local) continue;
      if (w.key == kTimeLeft && w.value->IsDouble() && w.value->GetDouble() == 0) {
        ++idle;
      } else if (w.key == kRunning && w.value->IsBoolean() && !w.value->GetBoolean() && idle > 0) {
        --idle;
        ++ends;
      }
    }
    return ends;
  }
  bool WaitForEnds(size_t ends) {
    return WaitFor([&](const auto& w) { return Ends(w) >= ends + 1; });
  }
  // An end that published `result`: its idle state published after it.
  bool WaitForEndWith(const std::string& result) {
    return WaitFor([&](const std::vector<Write>& writes) {
      auto published = std::find_if(writes.rbegin(), writes.rend(), [&](const Write& w) {
        return w.local && w.key == kResult && w.value->IsString() && w.value->GetString() == result;
      });
      return published != writes.rend() && Ends({published.base(), writes.end()}) > 0;
    });
  }
  bool WaitForPhase(const std::string& phase) {
    return WaitFor([&](const auto& writes) {
      return std::any_of(writes.begin(), writes.end(), [&](const Write& w) {
        return w.key == kPhase && w.value->IsString() && w.value->GetString() == phase;
      });
    });
  }
  std::vector<std::string> Strings(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& w : Writes())
      if (w.key == key) out.push_back(w.value->GetString());
    return out;
  }
  std::vector<double> Doubles(const std::string& key) {
    std::vector<double> out;
    for (const auto& w : Writes())
      if (w.key == key) out.push_back(w.value->GetDouble());
    return out;
  }

 private:
  std::vector<ZELTO_EntryListener> m_listeners;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Write> m_writes;  // guarded by m_mutex
};

// The robot state after each of the plug-in's mode updates, e.g.
// "autonomous enabled" or "teleoperated disabled estop".
std::vector<std::string> ModeUpdates(const std::vector<HalCall>& calls) {
  std::vector<std::string> out;
  bool autonomous = false, test = false, enabled = false, estop = false, changed = false;
  for (const auto& c : calls) {
    switch (c.call) {
      case HALSIM_DS_AUTONOMOUS:
        autonomous = c.intValue;
        changed = true;
        break;
      case HALSIM_DS_TEST:
        test = c.intValue;
        changed = true;
        break;
      case HALSIM_DS_ENABLED:
        enabled = c.intValue;
        changed = true;
        break;
      case HALSIM_DS_ESTOP:
        estop = c.intValue;
        changed = true;
        break;
      case HALSIM_DS_NEW_DATA:
        if (changed)
          out.push_back(std::string(autonomous ? "autonomous"
                                    : test     ? "test"
                                               : "teleoperated") +
                        (enabled ? " enabled" : " disabled") + (estop ? " estop" : ""));
        changed = false;
        break;
      default:
        break;
    }
  }
  return out;
}

bool IsTrue(const std::shared_ptr<const zelto::Value>& v) { return v && v->IsBoolean() && v->GetBoolean(); }

// Runs `action` on the dispatcher thread when the match announces `phase`,
// before any later write to the instance is handled: what it queues lands in
// that phase (unless the dispatcher is held up for the whole phase).
class OnPhase {
 public:
  OnPhase(ZELTO_Inst inst, const std::string& phase, std::function<void()> action) {
    m_listener = zelto::AddEntryListener(
        zelto::GetEntry(inst, kPhase),
        [phase, action = std::move(action), done = false](const zelto::EntryNotification& n) mutable {
          if (done || !n.value->IsString() || n.value->GetString() != phase) return;
          done = true;
          action();
        },
        ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL);
  }
  ~OnPhase() { zelto::RemoveEntryListener(m_listener); }

 private:
  ZELTO_EntryListener m_listener = 0;
};

class PracticeMatchTest : public testing_support::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    log = std::make_unique<MatchLog>(zelto::GetDefaultInstance());
  }
  void TearDown() override {
    match.reset();  // while the plug-in is loaded, so a running match disables the robot
    log.reset();
    PluginFixture::TearDown();
  }

  void StartMatch(double autonomous, double teleop) {
    match = std::make_unique<PracticeMatch>(zelto::GetDefaultInstance(),
                                            PracticeMatchDurations{autonomous, teleop});
    match->Start();
    ASSERT_TRUE(log->WaitForEnds(0));
  }
  std::vector<std::string> Updates() { return ModeUpdates(hal->CallsOn(dispatcher)); }
  // The table once a match has ended, with its result.
  void ExpectIdle(const std::string& result) {
    EXPECT_EQ(String(kResult), result);
    EXPECT_EQ(String(kPhase), "idle");
    auto left = client->Get(kTimeLeft);
    ASSERT_TRUE(left && left->IsDouble());
    EXPECT_EQ(left->GetDouble(), 0);
    EXPECT_FALSE(Bool(kRunning));
    EXPECT_FALSE(Bool(kEnabled));
    EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
  }

  std::unique_ptr<MatchLog> log;
  std::unique_ptr<PracticeMatch> match;
};

// ---- A whole match ---------------------------------------------------------

TEST_F(PracticeMatchTest, RunsAutonomousThenTeleoperatedThenDisablesAndReportsCompleted) {
  StartMatch(kShort, 0.5);
  EXPECT_EQ(String(kResult), "");
  EXPECT_EQ(String(kPhase), "idle");
  EXPECT_FALSE(Bool(kRunning));
  hal->Clear();

  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForEnds(1));

  EXPECT_EQ(Updates(),
            (std::vector<std::string>{"autonomous disabled", "autonomous enabled", "teleoperated disabled",
                                      "teleoperated enabled", "teleoperated disabled"}));
  EXPECT_EQ(log->Strings(kPhase), (std::vector<std::string>{"idle", "autonomous", "teleoperated", "idle"}));
  // Both phases are under a second: each shows 1 from its start, then 0 idle.
  EXPECT_EQ(log->Doubles(kTimeLeft), (std::vector<double>{0, 1, 1, 0}));
  ExpectIdle("completed");
  EXPECT_TRUE(Bool(kTeleop));
  EXPECT_EQ(HALSIM_GetDriverStationAutonomous(), 0);
  EXPECT_EQ(HALSIM_GetDriverStationEStop(), 0);
}

TEST_F(PracticeMatchTest, TimeLeftCountsDownWholeSecondsRoundedUp) {
  StartMatch(2.2, kShort);
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForEnds(1));
  EXPECT_EQ(String(kResult), "completed");

  // time_left as written after each phase began.
  std::vector<double> autonomous, teleoperated;
  std::vector<double>* current = nullptr;
  for (const auto& w : log->Writes()) {
    if (w.key == kPhase) {
      const std::string& phase = w.value->GetString();
      current = phase == "autonomous" ? &autonomous : phase == "teleoperated" ? &teleoperated : nullptr;
    } else if (w.key == kTimeLeft && current) {
      current->push_back(w.value->GetDouble());
    }
  }
  // 2.2 s shows as 3, then counts down at each whole second to 1. A thread
  // held up past a boundary may skip a number, never show one twice.
  ASSERT_GE(autonomous.size(), 2u);
  EXPECT_EQ(autonomous.front(), 3);
  for (size_t i = 1; i < autonomous.size(); ++i) {
    EXPECT_LT(autonomous[i], autonomous[i - 1]);
    EXPECT_GE(autonomous[i], 1);
    EXPECT_EQ(autonomous[i], std::floor(autonomous[i]));
  }
  EXPECT_EQ(teleoperated, std::vector<double>{1});
  EXPECT_EQ(log->Doubles(kTimeLeft).back(), 0);
}

// ---- Ending a match early ---------------------------------------------------

struct EndCase {
  const char* name;
  const char* phase;                       // the phase the client acts in
  std::vector<zelto::RemoteWrite> writes;  // written at once
  bool urgent;                             // as the server passes a disable, an e-stop or a cancel
  const char* result;
  bool estop;  // the HAL's e-stop afterwards
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndTest : public PracticeMatchTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndsWithTheRobotDisabledAndTheReason) {
  const EndCase& c = GetParam();
  const bool inAutonomous = std::string(c.phase) == "autonomous";
  StartMatch(inAutonomous ? kLong : kShort, kLong);
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForPhase(c.phase));

  zelto::ApplyRemoteWritesThen(
      zelto::GetDefaultInstance(), zelto::NewPeerId(), c.writes, [] {}, c.urgent);
  ASSERT_TRUE(log->WaitForEnds(1));

  ExpectIdle(c.result);
  EXPECT_EQ(HALSIM_GetDriverStationEStop(), c.estop ? 1 : 0);
  // The match's phases ended where the client acted, and the robot was not
  // enabled again after that.
  auto phases = log->Strings(kPhase);
  EXPECT_EQ(phases.back(), "idle");
  EXPECT_EQ(phases[phases.size() - 2], c.phase);
  auto updates = Updates();
  const std::string enabledIn = std::string(c.phase) + " enabled";
  auto last = std::find(updates.rbegin(), updates.rend(), enabledIn);
  ASSERT_NE(last, updates.rend());
  for (auto it = updates.rbegin(); it != last; ++it)
    EXPECT_EQ(it->find(" enabled"), std::string::npos) << *it;
}

using V = zelto::Value;
zelto::RemoteWrite W(const std::string& key, std::shared_ptr<V> value) { return {key, std::move(value)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EndTest,
    ::testing::Values(EndCase{"CancelInAutonomous",
                              "autonomous",
                              {W(kRunning, V::MakeBoolean(false))},
                              false,
                              "cancelled",
                              false},
                      EndCase{"CancelInTeleoperated",
                              "teleoperated",
                              {W(kRunning, V::MakeBoolean(false))},
                              false,
                              "cancelled",
                              false},
                      EndCase{"NotBooleanCancels",
                              "teleoperated",
                              {W(kRunning, V::MakeString("stop"))},
                              false,
                              "cancelled",
                              false},
                      EndCase{"EStopInAutonomous",
                              "autonomous",
                              {W(kEStop, V::MakeBoolean(true))},
                              false,
                              "emergency stop",
                              true},
                      EndCase{"EStopInTeleoperated",
                              "teleoperated",
                              {W(kEStop, V::MakeBoolean(true))},
                              true,
                              "emergency stop",
                              true},
                      EndCase{"DisableInAutonomous",
                              "autonomous",
                              {W(kEnabled, V::MakeBoolean(false))},
                              false,
                              "disabled",
                              false},
                      EndCase{"DisableInTeleoperated",
                              "teleoperated",
                              {W(kEnabled, V::MakeBoolean(false))},
                              true,
                              "disabled",
                              false},
                      EndCase{"OtherModeInAutonomous",
                              "autonomous",
                              {W(kTeleop, V::MakeBoolean(true))},
                              false,
                              "disabled",
                              false},
                      EndCase{"TestModeInTeleoperated",
                              "teleoperated",
                              {W(kTest, V::MakeBoolean(true))},
                              false,
                              "disabled",
                              false},
                      // What the server writes for a console lost while it holds control:
                      // the disable comes first, so that is the reason.
                      EndCase{"LostConsole",
                              "autonomous",
                              {W(kEnabled, V::MakeBoolean(false)), W(kRunning, V::MakeBoolean(false))},
                              true,
                              "disabled",
                              false},
                      EndCase{"CancelThenDisable",
                              "teleoperated",
                              {W(kRunning, V::MakeBoolean(false)), W(kEnabled, V::MakeBoolean(false))},
                              false,
                              "cancelled",
                              false},
                      EndCase{"EStopThenCancel",
                              "teleoperated",
                              {W(kEStop, V::MakeBoolean(true)), W(kRunning, V::MakeBoolean(false))},
                              true,
                              "emergency stop",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PracticeMatchTest, DisabledInAutonomousStaysDisabledPastTheEndOfThePhase) {
  StartMatch(1.0, kLong);
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  const zelto::PeerId operatorPeer = zelto::NewPeerId();
  OnPhase disable(inst, "autonomous", [&] {
    zelto::ApplyRemoteWrites(inst, operatorPeer, {{kEnabled, zelto::Value::MakeBoolean(false)}});
  });
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForEnds(1));
  EXPECT_EQ(String(kResult), "disabled");

  // Wait, on the plug-in's ticks, until well past the moment autonomous
  // would have ended; a leftover phase clock would have enabled teleoperated.
  auto calls = hal->Calls();
  auto enable = std::find_if(calls.begin(), calls.end(),
                             [](const HalCall& c) { return c.call == HALSIM_DS_ENABLED && c.intValue == 1; });
  ASSERT_NE(enable, calls.end());
  const int64_t past = enable->monotonicNs + static_cast<int64_t>(1.5 * 1e9);
  ASSERT_TRUE(hal->WaitFor([&](const auto& c) { return !c.empty() && c.back().monotonicNs > past; }));

  EXPECT_EQ(Updates(), (std::vector<std::string>{"autonomous disabled", "autonomous enabled",
                                                 "autonomous disabled", "autonomous disabled"}));
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
  EXPECT_EQ(log->Strings(kPhase), (std::vector<std::string>{"idle", "autonomous", "idle"}));
}

// The operator's disable waits in the dispatcher's queue while the match
// sends the switch to teleoperated, so the plug-in handles it just before the
// switch, whose own mode change disables too. The match must tell the two
// apart.
TEST_F(PracticeMatchTest, DisableQueuedJustBeforeTheSwitchEndsTheMatch) {
  StartMatch(1.0, kLong);
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  const zelto::PeerId operatorPeer = zelto::NewPeerId();
  std::mutex mutex;
  bool switchSent = false;                 // guarded by mutex
  std::optional<bool> queuedBeforeSwitch;  // guarded by mutex
  // The switch is in the table as soon as the match sends it, while the held
  // dispatcher has not yet called anyone about it (the feed holds it until
  // then).
  const ZELTO_Entry teleop = zelto::GetEntry(inst, kTeleop);
  {
    OnPhase hold(inst, "autonomous", [&] {
      zelto::ApplyRemoteWrites(inst, operatorPeer, {{kEnabled, zelto::Value::MakeBoolean(false)}});
      std::unique_lock lock(mutex);
      queuedBeforeSwitch = !IsTrue(zelto::GetEntryValue(teleop));
      lock.unlock();
      const bool sent =
          testing_support::WaitUntil([&] { return IsTrue(zelto::GetEntryValue(teleop)); }, kWait);
      lock.lock();
      switchSent = sent;
    });
    client->WriteBoolean(kRunning, true);
    ASSERT_TRUE(log->WaitForEnds(1));
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(queuedBeforeSwitch.has_value());
    ASSERT_TRUE(*queuedBeforeSwitch) << "the dispatcher got to the phase only after autonomous had ended";
    EXPECT_TRUE(switchSent);
  }

  EXPECT_EQ(String(kResult), "disabled");
  EXPECT_EQ(log->Strings(kPhase), (std::vector<std::string>{"idle", "autonomous", "idle"}));
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
  EXPECT_EQ(Updates().back(), "teleoperated disabled");
}

// ---- Starting -----------------------------------------------------------------

TEST_F(PracticeMatchTest, StartUnderEmergencyStopIsRefusedWithoutTouchingTheRobot) {
  StartMatch(kShort, kShort);
  client->WriteBoolean(kEStop, true);
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForEndWith("emergency stop"));

  ExpectIdle("emergency stop");
  EXPECT_TRUE(Updates().empty());
  for (const auto& phase : log->Strings(kPhase)) EXPECT_EQ(phase, "idle");
}

// The server answers a write once the listeners it woke have run: by then a
// refused start must already read false, or the writer is told it started,
// and the result must already say why, or a writer that takes that false as
// the end reads a stale result.
TEST_F(PracticeMatchTest, ARefusedStartReadsFalseWithItsResultOnceItsListenersHaveRun) {
  StartMatch(kShort, kShort);
  client->WriteBoolean(kEStop, true);
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  const ZELTO_Entry running = zelto::GetEntry(inst, kRunning);
  const ZELTO_Entry result = zelto::GetEntry(inst, kResult);
  for (int attempt = 0; attempt < 3; ++attempt) {
    using Pair = std::pair<std::shared_ptr<const zelto::Value>, std::shared_ptr<const zelto::Value>>;
    std::promise<Pair> settled;
    ASSERT_TRUE(zelto::ApplyRemoteWritesThen(
        inst, zelto::NewPeerId(), {{kRunning, zelto::Value::MakeBoolean(true)}}, [&] {
          settled.set_value({zelto::GetEntryValue(running), zelto::GetEntryValue(result)});
        }));
    auto future = settled.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [value, why] = future.get();
    ASSERT_TRUE(value && value->IsBoolean()) << attempt;
    EXPECT_FALSE(value->GetBoolean()) << attempt;
    ASSERT_TRUE(why && why->IsString()) << attempt;
    EXPECT_EQ(why->GetString(), "emergency stop") << attempt;
  }
  ASSERT_TRUE(log->WaitForEndWith("emergency stop"));
  ExpectIdle("emergency stop");
  client->Quiesce();
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
}

// A value of another kind is a cancel, and reads false by the time the
// writer is answered, so its ack names the correction: idle, where there is
// nothing to cancel, and during a match, which it ends.
TEST_F(PracticeMatchTest, AValueOfAnotherKindReadsFalseOnceItsListenersHaveRun) {
  StartMatch(kLong, kLong);
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  const ZELTO_Entry running = zelto::GetEntry(inst, kRunning);
  struct Case {
    const char* name;
    std::shared_ptr<zelto::Value> value;
    bool inMatch;
  };
  const Case cases[] = {
      {"a number, idle", zelto::Value::MakeDouble(1), false},
      {"a string, idle", zelto::Value::MakeString("go"), false},
      {"an array, idle", zelto::Value::MakeBooleanArray({1}), false},
      {"a number, in a match", zelto::Value::MakeDouble(1), true},
      {"a string, in a match", zelto::Value::MakeString("true"), true},
  };
  size_t matches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inMatch) {
      client->WriteBoolean(kRunning, true);
      ++matches;
      ASSERT_TRUE(log->WaitFor([&](const auto& writes) {
        return static_cast<size_t>(std::count_if(writes.begin(), writes.end(), [](const MatchLog::Write& w) {
                 return w.key == kPhase && w.value->GetString() == "autonomous";
               })) >= matches;
      }));
    }
    std::promise<std::shared_ptr<const zelto::Value>> settled;
    ASSERT_TRUE(zelto::ApplyRemoteWritesThen(inst, zelto::NewPeerId(), {{kRunning, c.value}},
                                             [&] { settled.set_value(zelto::GetEntryValue(running)); }));
    auto future = settled.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    const auto value = future.get();
    ASSERT_TRUE(value && value->IsBoolean());
    EXPECT_FALSE(value->GetBoolean());
    if (c.inMatch) {
      ASSERT_TRUE(log->WaitForEnds(matches));
      ExpectIdle("cancelled");
      EXPECT_EQ(log->Strings(kResult).back(), "cancelled");
    }
  }
  client->Quiesce();
  EXPECT_FALSE(Bool(kRunning));
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
}

TEST_F(PracticeMatchTest, StartDuringAMatchIsIgnoredAndAnotherMatchCanFollowTheEnd) {
  StartMatch(kLong, kLong);
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitForPhase("autonomous"));
  client->WriteBoolean(kRunning, true);
  client->WriteBoolean(kRunning, false);
  ASSERT_TRUE(log->WaitForEnds(1));
  ExpectIdle("cancelled");
  EXPECT_EQ(Updates(),
            (std::vector<std::string>{"autonomous disabled", "autonomous enabled", "autonomous disabled"}));

  // The result stands until the next match ends.
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  ASSERT_TRUE(log->WaitFor([](const auto& writes) {
    return std::count_if(writes.begin(), writes.end(), [](const MatchLog::Write& w) {
             return w.key == kPhase && w.value->GetString() == "autonomous";
           }) >= 2;
  }));
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 1);
  EXPECT_EQ(String(kResult), "cancelled");
  client->WriteBoolean(kEStop, true);
  ASSERT_TRUE(log->WaitForEnds(2));
  ExpectIdle("emergency stop");
}

TEST_F(PracticeMatchTest, NotBooleanWhileIdleIsRewrittenFalseAndStartsNothing) {
  StartMatch(kShort, kShort);
  hal->Clear();
  client->WriteString(kRunning, "go");
  ASSERT_TRUE(log->WaitFor([](const auto& w) { return MatchLog::FalseWrites(w) >= 2; }));
  EXPECT_FALSE(Bool(kRunning));
  EXPECT_EQ(String(kResult), "");
  EXPECT_TRUE(Updates().empty());
}

// ---- Stopping the host ----------------------------------------------------------

enum class StopPoint { kRightAfterTheStart, kInAutonomous, kInTeleoperated };

class StopTest : public PracticeMatchTest, public ::testing::WithParamInterface<StopPoint> {};

TEST_P(StopTest, LeavesTheRobotDisabledWhenStopReturns) {
  const StopPoint point = GetParam();
  StartMatch(point == StopPoint::kInTeleoperated ? kShort : kLong, kLong);
  switch (point) {
    case StopPoint::kRightAfterTheStart:
      // Whether or not the match got going, nothing is left enabled.
      client->Send(kRunning, zelto::Value::MakeBoolean(true));
      break;
    case StopPoint::kInAutonomous:
      client->WriteBoolean(kRunning, true);
      ASSERT_TRUE(log->WaitForPhase("autonomous"));
      break;
    case StopPoint::kInTeleoperated:
      client->WriteBoolean(kRunning, true);
      ASSERT_TRUE(log->WaitForPhase("teleoperated"));
      break;
  }
  match->Stop();
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
  client->Quiesce();
  EXPECT_FALSE(Bool(kEnabled));
  EXPECT_FALSE(Bool(kRunning));
  EXPECT_EQ(String(kPhase), "idle");
  if (point != StopPoint::kRightAfterTheStart) {
    EXPECT_EQ(String(kResult), "host stopped");
  }

  // Stopped for good: a client's start is not heard any more.
  hal->Clear();
  client->WriteBoolean(kRunning, true);
  EXPECT_TRUE(Updates().empty());
  match->Stop();  // again: nothing to do
}

INSTANTIATE_TEST_SUITE_P(Points, StopTest,
                         ::testing::Values(StopPoint::kRightAfterTheStart, StopPoint::kInAutonomous,
                                           StopPoint::kInTeleoperated),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopPoint::kRightAfterTheStart:
                               return "RightAfterTheStart";
                             case StopPoint::kInAutonomous:
                               return "InAutonomous";
                             case StopPoint::kInTeleoperated:
                               return "InTeleoperated";
                           }
                           return "";
                         });

// ---- Without a plug-in --------------------------------------------------------------

TEST(PracticeMatchAlone, StartThatCannotEnableTheRobotEndsDisabledOnTheGivenInstance) {
  // Nothing listens to the mode entries of a fresh instance, so the writes
  // are handled at once and the robot stays as it was.
  HALSIM_ResetDriverStationData();
  const ZELTO_Inst inst = zelto::CreateInstance();
  {
    MatchLog log(inst);
    PracticeMatch match(inst, PracticeMatchDurations{kShort, kShort});
    match.Start();
    ASSERT_TRUE(log.WaitForEnds(0));
    zelto::ApplyRemoteWrites(inst, zelto::NewPeerId(), {{kRunning, zelto::Value::MakeBoolean(true)}});
    ASSERT_TRUE(log.WaitForEnds(1));
    EXPECT_EQ(zelto::GetEntryValue(zelto::GetEntry(inst, kResult))->GetString(), "disabled");
    EXPECT_EQ(log.Strings(kPhase), std::vector<std::string>({"idle", "idle"}));
    EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
    // What the match wrote as a client, for a plug-in that would have heard it.
    auto enabled = zelto::GetEntryValue(zelto::GetEntry(inst, kEnabled));
    ASSERT_TRUE(enabled && enabled->IsBoolean());
    EXPECT_FALSE(enabled->GetBoolean());
    EXPECT_TRUE(zelto::GetEntryValue(zelto::GetEntry(inst, kAuto))->GetBoolean());
  }
  zelto::DestroyInstance(inst);
}

// ---- Phase lengths on the command line ------------------------------------------

TEST(PhaseSeconds, AcceptsPositiveNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"15", 15},  {"0.3", 0.3}, {"1e3", 1000}, {"1000000", 1e6}, {"135", 135}, {"0", {}},
      {"-1", {}},  {"", {}},     {"abc", {}},   {"15s", {}},      {" 15", {}},  {"15 ", {}},
      {"nan", {}}, {"inf", {}},  {"1e400", {}}, {"1000001", {}},  {"-0", {}},   {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double seconds = -7;
    std::string error;
    const bool ok = ostrel::ParsePhaseSeconds("--match-teleop", c.text, &seconds, &error);
    EXPECT_EQ(ok, c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ(seconds, *c.seconds);
    } else {
      EXPECT_EQ(seconds, -7);
      EXPECT_NE(error.find("--match-teleop"), std::string::npos) << error;
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
}

const std::string kSim = std::string(DRIVORA_BIN_DIR) + "/ostrel-sim";
const std::string kPlugin = std::string(DRIVORA_LIB_DIR) + "/libdrivora.so";

TEST(PracticeMatchHost, OptionsAreListedWithDefaultsAndBadLengthsStopTheStart) {
  std::string out, err;
  ASSERT_EQ(testing_support::RunToExit({kSim, "--help"}, &out), 0);
  EXPECT_NE(out.find("--match-autonomous SECONDS=15"), std::string::npos) << out;
  EXPECT_NE(out.find("--match-teleop SECONDS=135"), std::string::npos) << out;
  for (const char* option : {"--match-autonomous", "--match-teleop"}) {
    for (const char* bad : {"0", "soon"}) {
      SCOPED_TRACE(std::string(option) + " " + bad);
      EXPECT_EQ(testing_support::RunToExit({kSim, option, bad, "--listen", "127.0.0.1:0"}, nullptr, &err), 2);
      EXPECT_NE(err.find(option), std::string::npos) << err;
    }
  }
}

// The point of running the match in the host: it goes on, and ends with the
// robot disabled, after the client that started it has gone.
TEST(PracticeMatchHost, MatchCompletesAfterItsClientHasLeft) {
  testing_support::Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0",
                                   "--match-autonomous", "0.3", "--match-teleop", "0.3"});
  const uint16_t port = testing_support::WaitForListeningPort(sim);
  ASSERT_NE(port, 0) << sim.Stderr();
  zelto::ClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(port) + "/zelto";
  options.reconnect = false;

  const ZELTO_Inst mirror = zelto::CreateInstance();
  {
    zelto::Client client(mirror, options);
    client.Start();
    ASSERT_TRUE(client.WaitForSnapshot(kWait)) << client.GetLastError();
    zelto::SetEntryTypeValue(zelto::GetEntry(mirror, kRunning), zelto::Value::MakeBoolean(true));
    ASSERT_TRUE(client.Sync(kWait));
  }
  zelto::DestroyInstance(mirror);
  const ZELTO_Inst again = zelto::CreateInstance();
  {
    MatchLog log(again, {kRunning, kPhase, kTimeLeft, kResult, kRobotEnabled});
    zelto::Client client(again, options);
    client.Start();
    auto get = [&](const std::string& key) { return zelto::GetEntryValue(zelto::GetEntry(again, key)); };
    ASSERT_TRUE(log.WaitFor([&](const auto&) {
      auto result = get(kResult);
      auto running = get(kRunning);
      auto enabled = get(kRobotEnabled);
      return result && result->IsString() && result->GetString() == "completed" && running &&
             !running->GetBoolean() && enabled && !enabled->GetBoolean();
    })) << sim.Stdout();
    EXPECT_EQ(get(kPhase)->GetString(), "idle");
  }
  zelto::DestroyInstance(again);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
}

// zelto set reports a start of another kind as settled elsewhere (exit 4),
// with the reason, as it does any other correction.
TEST(PracticeMatchHost, StartOfAnotherKindIsReportedSettledOnFalse) {
  testing_support::Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0", "--quiet"});
  const uint16_t port = testing_support::WaitForListeningPort(sim);
  ASSERT_NE(port, 0) << sim.Stderr();
  const std::string zelto = std::string(DRIVORA_BIN_DIR) + "/zelto";
  for (const auto& [kind, value] :
       std::vector<std::pair<std::string, std::string>>{{"double", "1"}, {"string", "go"}, {"double", "0"}}) {
    SCOPED_TRACE(kind + " " + value);
    std::string err;
    EXPECT_EQ(testing_support::RunToExit({zelto, "--server", "127.0.0.1:" + std::to_string(port), "set",
                                          "--kind", kind, kRunning, value},
                                         nullptr, &err),
              4)
        << err;
    EXPECT_NE(err.find("settled on boolean false (takes a boolean; anything else cancels the match)"),
              std::string::npos)
        << err;
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
}

// Stopping the host mid-match ends the match first, and every connected
// client receives its end (the robot disabled, why it ended) before the
// server closes it.
TEST(PracticeMatchHost, StoppingTheHostEndsTheMatchAndClientsSeeTheEnd) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing_support::Subprocess sim(
        {kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0", "--match-autonomous", "60", "--quiet"});
    const uint16_t port = testing_support::WaitForListeningPort(sim);
    ASSERT_NE(port, 0) << sim.Stderr();
    zelto::ClientOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(port) + "/zelto";
    options.reconnect = false;
    const ZELTO_Inst inst = zelto::CreateInstance();
    {
      MatchLog log(inst, {kRunning, kPhase, kTimeLeft, kResult, kRobotEnabled});
      zelto::Client watcher(inst, options);
      watcher.Start();
      ASSERT_TRUE(watcher.WaitForSnapshot(kWait)) << watcher.GetLastError();
      auto get = [&](const std::string& key) { return zelto::GetEntryValue(zelto::GetEntry(inst, key)); };
      zelto::SetEntryTypeValue(zelto::GetEntry(inst, kRunning), zelto::Value::MakeBoolean(true));
      ASSERT_TRUE(watcher.Sync(kWait));
      ASSERT_TRUE(log.WaitFor([&](const auto&) {
        auto phase = get(kPhase);
        return phase && phase->IsString() && phase->GetString() == "autonomous" && IsTrue(get(kRobotEnabled));
      })) << sim.Stdout();

      sim.Signal(SIGTERM);
      EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
      ASSERT_TRUE(testing_support::WaitUntil([&] { return !watcher.IsConnected(); }));
      // What the watcher holds is the last it was sent.
      auto result = get(kResult), phase = get(kPhase), enabled = get(kRobotEnabled);
      ASSERT_TRUE(result && result->IsString() && phase && phase->IsString());
      EXPECT_EQ(result->GetString(), "host stopped");
      EXPECT_EQ(phase->GetString(), "idle");
      EXPECT_FALSE(IsTrue(get(kRunning)));
      ASSERT_TRUE(enabled && enabled->IsBoolean());
      EXPECT_FALSE(enabled->GetBoolean());
    }
    zelto::DestroyInstance(inst);
  }
}

// A console that started a match holds control; when it goes, the server
// disables the robot and cancels the match as a client would.
TEST(PracticeMatchHost, LostConsoleEndsTheMatchDisabled) {
  testing_support::Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0",
                                   "--match-autonomous", "60", "--console-timeout-ms", "200"});
  const uint16_t port = testing_support::WaitForListeningPort(sim);
  ASSERT_NE(port, 0) << sim.Stderr();
  zelto::ClientOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(port) + "/zelto";
  options.reconnect = false;

  const ZELTO_Inst watcherInst = zelto::CreateInstance();
  const ZELTO_Inst consoleInst = zelto::CreateInstance();
  {
    MatchLog log(watcherInst, {kRunning, kPhase, kTimeLeft, kResult, kRobotEnabled});
    zelto::Client watcher(watcherInst, options);
    watcher.Start();
    ASSERT_TRUE(watcher.WaitForSnapshot(kWait)) << watcher.GetLastError();
    {
      zelto::ClientOptions consoleOptions = options;
      consoleOptions.console = true;
      zelto::Client console(consoleInst, consoleOptions);
      console.Start();
      ASSERT_TRUE(console.WaitForSnapshot(kWait)) << console.GetLastError();
      zelto::SetEntryTypeValue(zelto::GetEntry(consoleInst, kRunning), zelto::Value::MakeBoolean(true));
      ASSERT_TRUE(console.Sync(kWait));
      ASSERT_TRUE(log.WaitForPhase("autonomous")) << sim.Stdout();
    }
    auto get = [&](const std::string& key) {
      return zelto::GetEntryValue(zelto::GetEntry(watcherInst, key));
    };
    ASSERT_TRUE(log.WaitFor([&](const auto&) {
      auto running = get(kRunning);
      auto enabled = get(kRobotEnabled);
      return running && running->IsBoolean() && !running->GetBoolean() &&
             get(kPhase)->GetString() == "idle" && enabled && !enabled->GetBoolean();
    })) << sim.Stdout();
    EXPECT_EQ(get(kResult)->GetString(), "disabled");
  }
  zelto::DestroyInstance(consoleInst);
  zelto::DestroyInstance(watcherInst);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
}

}  // namespace
