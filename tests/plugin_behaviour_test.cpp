// Tests of the plug-in's reactions: mode buttons, enable, emergency stop,
// alliance station and colour, tick rate and match time. Each test loads a
// fresh plug-in and drives it through the table as a network client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "drivora/ControlTable.h"
#include "support/FailingWrites.h"
#include "support/HalRecorder.h"
#include "support/Plugin.h"
#include "support/PluginFixture.h"
#include "support/PluginInvariants.h"
#include "support/StderrCapture.h"
#include "zelto/testing.h"

namespace {

using testing_support::FailingWrites;
using testing_support::HalCall;
using testing_support::StderrCapture;
using testing_support::TableClient;

const std::string kTeleop = control::kTeleop.key;
const std::string kAuto = control::kAuto.key;
const std::string kTest = control::kTest.key;
const std::string kEnabled = control::kEnabled.key;
const std::string kEStop = control::kEStop.key;
const std::string kStation = control::kStation.key;
const std::string kRed = control::kRed.key;
const std::string kRate = control::kTimingHz.key;
constexpr double kInf = std::numeric_limits<double>::infinity();

class PluginTest : public testing_support::PluginFixture {
 protected:
  void TearDown() override {
    // A test that failed before its write hook fired leaves it set.
    zelto::SetLocalWriteHookForTesting({});
    PluginFixture::TearDown();
  }

  // HAL calls made by the listeners (not by the tick thread) since Reset().
  std::vector<HalCall> ListenerCalls() { return hal->CallsOn(dispatcher); }
  void Reset() {
    client->Quiesce();
    hal->Clear();
    client->ClearOwnWrites();
  }
  std::vector<std::string> OwnWriteKeys() {
    std::vector<std::string> keys;
    for (auto& [k, v] : client->OwnWrites()) keys.push_back(k);
    return keys;
  }
};

// The seven HAL calls of one mode update, in order.
std::vector<std::pair<HALSIM_DriverStationCall, int>> ModeUpdate(bool autonomous, bool test, bool enabled,
                                                                 bool estop) {
  return {{HALSIM_DS_AUTONOMOUS, autonomous},
          {HALSIM_DS_TEST, test},
          {HALSIM_DS_ENABLED, enabled},
          {HALSIM_DS_ESTOP, estop},
          {HALSIM_DS_FMS_ATTACHED, 0},
          {HALSIM_DS_DS_ATTACHED, 1},
          {HALSIM_DS_NEW_DATA, 0}};
}

std::vector<std::pair<HALSIM_DriverStationCall, int>> Simplify(const std::vector<HalCall>& calls) {
  std::vector<std::pair<HALSIM_DriverStationCall, int>> out;
  for (auto& c : calls) out.emplace_back(c.call, c.intValue);
  return out;
}

// ---- Mode, enable and emergency stop ------------------------------------

enum class Start { kTeleopDisabled, kTeleopEnabled, kAutoEnabled, kTestDisabled, kStopped };

struct StateCase {
  const char* name;
  Start start;
  std::string key;
  std::shared_ptr<zelto::Value> value;
  // Expected state afterwards.
  const char* mode;  // "teleop", "auto" or "test"
  bool enabled;
  bool estop;
  bool halUpdate;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StateTableTest : public PluginTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  void Enter(Start start) {
    switch (start) {
      case Start::kTeleopDisabled:
        break;
      case Start::kTeleopEnabled:
        client->WriteBoolean(kEnabled, true);
        break;
      case Start::kAutoEnabled:
        client->WriteBoolean(kAuto, true);
        client->WriteBoolean(kEnabled, true);
        break;
      case Start::kTestDisabled:
        client->WriteBoolean(kTest, true);
        break;
      case Start::kStopped:
        client->WriteBoolean(kEnabled, true);
        client->WriteBoolean(kEStop, true);
        break;
    }
  }
};

TEST_P(StateTableTest, EventGivesStateHalUpdateAndRewrite) {
  const StateCase& c = GetParam();
  Enter(c.start);
  Reset();
  client->Write(c.key, c.value);

  const std::string mode = c.mode;
  auto calls = Simplify(ListenerCalls());
  if (c.halUpdate) {
    EXPECT_EQ(calls, ModeUpdate(mode == "auto", mode == "test", c.enabled, c.estop));
  } else {
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), c.enabled);

  // The four entries always show the state afterwards, rewritten in order.
  EXPECT_EQ(Bool(kTeleop), mode == "teleop");
  EXPECT_EQ(Bool(kAuto), mode == "auto");
  EXPECT_EQ(Bool(kTest), mode == "test");
  EXPECT_EQ(Bool(kEnabled), c.enabled);
  auto keys = OwnWriteKeys();
  std::vector<std::string> rewrite = {kTeleop, kAuto, kTest, kEnabled};
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()), rewrite);
  EXPECT_EQ(Bool(kEStop), c.estop);
}

using V = zelto::Value;
INSTANTIATE_TEST_SUITE_P(
    Rows, StateTableTest,
    ::testing::Values(StateCase{"OtherModeSelectsItAndDisables", Start::kTeleopEnabled, kAuto,
                                V::MakeBoolean(true), "auto", false, false, true},
                      StateCase{"SameModeChangesNothing", Start::kTeleopEnabled, kTeleop,
                                V::MakeBoolean(true), "teleop", true, false, false},
                      StateCase{"ReleasedButtonIsRestored", Start::kTestDisabled, kTest,
                                V::MakeBoolean(false), "test", false, false, false},
                      StateCase{"ReleasingOtherModeChangesNothing", Start::kAutoEnabled, kTeleop,
                                V::MakeBoolean(false), "auto", true, false, false},
                      StateCase{"EnableWhileStoppedIsRefused", Start::kStopped, kEnabled,
                                V::MakeBoolean(true), "teleop", false, true, true},
                      StateCase{"Enable", Start::kTeleopDisabled, kEnabled, V::MakeBoolean(true), "teleop",
                                true, false, true},
                      StateCase{"Disable", Start::kAutoEnabled, kEnabled, V::MakeBoolean(false), "auto",
                                false, false, true},
                      StateCase{"DisableWhileDisabledStillUpdates", Start::kTeleopDisabled, kEnabled,
                                V::MakeBoolean(false), "teleop", false, false, true},
                      StateCase{"EStopDisables", Start::kAutoEnabled, kEStop, V::MakeBoolean(true), "auto",
                                false, true, true},
                      StateCase{"ClearingEStopDoesNotEnable", Start::kStopped, kEStop, V::MakeBoolean(false),
                                "teleop", false, false, true},
                      StateCase{"EStopFalseKeepsEnabled", Start::kTeleopEnabled, kEStop,
                                V::MakeBoolean(false), "teleop", true, false, true},
                      StateCase{"ModeChangeWhileStopped", Start::kStopped, kTest, V::MakeBoolean(true),
                                "test", false, true, true},
                      // Values of another kind.
                      StateCase{"EStopNotBooleanEngages", Start::kTeleopEnabled, kEStop, V::MakeString("off"),
                                "teleop", false, true, true},
                      StateCase{"EnabledNotBooleanDisables", Start::kTeleopEnabled, kEnabled,
                                V::MakeDouble(1), "teleop", false, false, true},
                      StateCase{"EnabledNotBooleanWhileStopped", Start::kStopped, kEnabled,
                                V::MakeString("yes"), "teleop", false, true, true},
                      StateCase{"ModeButtonNotBooleanIsARelease", Start::kTeleopEnabled, kAuto,
                                V::MakeDouble(1), "teleop", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginTest, EStopOfAnotherKindIsWrittenBackAsTrue) {
  client->WriteString(kEStop, "maybe");
  auto v = client->Get(kEStop);
  ASSERT_TRUE(v->IsBoolean());
  EXPECT_EQ(v->GetBoolean(), 1);
  // A boolean is never written back.
  Reset();
  client->WriteBoolean(kEStop, false);
  for (auto& k : OwnWriteKeys()) EXPECT_NE(k, kEStop);
}

// ---- Match time ----------------------------------------------------------

std::vector<double> MatchTimes(const std::vector<HalCall>& calls) {
  std::vector<double> out;
  for (auto& c : calls)
    if (c.call == HALSIM_DS_MATCH_TIME) out.push_back(c.doubleValue);
  return out;
}

bool HasRun(const std::vector<double>& times, std::vector<double> run) {
  return std::search(times.begin(), times.end(), run.begin(), run.end()) != times.end();
}

TEST_F(PluginTest, MatchTimeCountsPeriodsFromEachEnabling) {
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 3; }));
  auto first = MatchTimes(hal->Calls());
  EXPECT_EQ(std::vector<double>(first.begin(), first.begin() + 3), (std::vector<double>{20.0, 40.0, 60.0}));

  // A second true while enabled does not reset it.
  hal->Clear();
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 2; }));
  for (double t : MatchTimes(hal->Calls())) EXPECT_GT(t, 60.0);

  // Disabled: the HAL hears no match time; enabled again: from one period.
  client->WriteBoolean(kEnabled, false);
  hal->Clear();
  ASSERT_TRUE(hal->WaitFor([](auto& c) {
    return std::count_if(c.begin(), c.end(), [](auto& x) { return x.call == HALSIM_DS_NEW_DATA; }) >= 3;
  }));
  EXPECT_TRUE(MatchTimes(hal->Calls()).empty());
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 2; }));
  auto again = MatchTimes(hal->Calls());
  EXPECT_EQ(std::vector<double>(again.begin(), again.begin() + 2), (std::vector<double>{20.0, 40.0}));
}

// Holds the listener's HAL call that enables the robot again until the tick
// thread has sent a match time, so that tick falls between the enable taking
// effect and the rest of the mode update. Armed by Arm(); never blocks for
// longer than the timeout.
class EnableStall {
 public:
  explicit EnableStall(std::thread::id dispatcher) : m_dispatcher(dispatcher) {
    m_uid = HALSIM_RegisterDriverStationCallback(&EnableStall::OnCall, this);
  }
  ~EnableStall() {
    {
      std::lock_guard lock(m_mutex);
      m_armed = false;
      m_tickSeen = true;
    }
    m_cv.notify_all();
    HALSIM_CancelDriverStationCallback(m_uid);
  }
  void Arm() {
    std::lock_guard lock(m_mutex);
    m_armed = true;
  }
  // The match time the tick sent while the enable was held, if one came.
  std::optional<double> TimeInWindow() {
    std::lock_guard lock(m_mutex);
    return m_windowTime;
  }

 private:
  static void OnCall(void* param, const HALSIM_DriverStationEvent* event) {
    auto* self = static_cast<EnableStall*>(param);
    const bool onDispatcher = std::this_thread::get_id() == self->m_dispatcher;
    std::unique_lock lock(self->m_mutex);
    if (onDispatcher && self->m_armed && event->call == HALSIM_DS_ENABLED && event->intValue == 1) {
      self->m_armed = false;
      self->m_holding = true;
      self->m_cv.wait_for(lock, std::chrono::seconds(2), [self] { return self->m_tickSeen; });
      self->m_holding = false;
    } else if (!onDispatcher && self->m_holding && event->call == HALSIM_DS_MATCH_TIME && !self->m_tickSeen) {
      self->m_windowTime = event->doubleValue;
      self->m_tickSeen = true;
      self->m_cv.notify_all();
    }
  }

  const std::thread::id m_dispatcher;
  int32_t m_uid = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Guarded by m_mutex.
  bool m_armed = false;
  bool m_holding = false;
  bool m_tickSeen = false;
  std::optional<double> m_windowTime;
};

TEST_F(PluginTest, TickDuringReEnablingCountsFromZero) {
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) {
    auto times = MatchTimes(c);
    return !times.empty() && times.back() >= 60.0;
  }));
  client->WriteBoolean(kEnabled, false);
  // Two ticks of the disabled robot: the second began after the disable, so
  // no match time of the first run can arrive later.
  hal->Clear();
  ASSERT_TRUE(hal->WaitFor([&](auto& c) {
    return std::count_if(c.begin(), c.end(), [&](auto& x) {
             return x.call == HALSIM_DS_NEW_DATA && x.thread != dispatcher;
           }) >= 2;
  }));

  EnableStall stall(dispatcher);
  stall.Arm();
  hal->Clear();
  client->WriteBoolean(kEnabled, true);
  const auto held = stall.TimeInWindow();
  ASSERT_TRUE(held.has_value()) << "no tick came while the enable was held";
  EXPECT_EQ(*held, 20.0);
  // The update that follows does not start the run over.
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 2; }));
  auto times = MatchTimes(hal->Calls());
  EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 2), (std::vector<double>{20.0, 40.0}));
}

TEST_F(PluginTest, ModeChangeWhileStoppedDoesNotResetMatchTime) {
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return HasRun(MatchTimes(c), {20.0, 40.0}); }));
  client->WriteBoolean(kEStop, true);
  const double held = HALSIM_GetDriverStationMatchTime();
  client->WriteBoolean(kAuto, true);
  EXPECT_EQ(HALSIM_GetDriverStationMatchTime(), held);
}

TEST_F(PluginTest, RateChangeDuringASleepTakesEffectFromTheNextTick) {
  client->WriteDouble(kRate, 1);
  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return !MatchTimes(c).empty(); }, std::chrono::seconds(10)));
  client->WriteDouble(kRate, 100);
  ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 4; }, std::chrono::seconds(10)));
  auto times = MatchTimes(hal->Calls());
  // The tick under way when the rate changed still adds 1000; then 10 each.
  std::vector<double> steps;
  for (size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
  size_t i = 0;
  while (i < steps.size() && steps[i] == 1000.0) ++i;
  EXPECT_LE(i, 1u);
  for (; i < steps.size(); ++i) EXPECT_NEAR(steps[i], 10.0, 1e-9);
}

// ---- Alliance station and colour -----------------------------------------

struct StationCase {
  double value;
  bool red;
  double shown;  // what the table holds afterwards
  bool writtenBack;
  int stationId;
};

void PrintTo(const StationCase& c, std::ostream* os) { *os << c.value << (c.red ? " red" : " blue"); }

class StationTest : public PluginTest, public ::testing::WithParamInterface<StationCase> {};

TEST_P(StationTest, IsLimitedWrittenBackAndSentAsStationId) {
  const auto& c = GetParam();
  if (!c.red) client->WriteBoolean(kRed, false);
  Reset();
  client->WriteDouble(kStation, c.value);
  EXPECT_EQ(Double(kStation), c.shown);
  auto keys = OwnWriteKeys();
  EXPECT_EQ(keys == std::vector<std::string>{kStation}, c.writtenBack);
  if (!c.writtenBack) {
    EXPECT_TRUE(keys.empty());
  }
  auto calls = ListenerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, HALSIM_DS_ALLIANCE_STATION_ID);
  EXPECT_EQ(calls[0].intValue, c.stationId);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StationTest,
    ::testing::Values(StationCase{5, true, 3, true, 2}, StationCase{5, false, 3, true, 5},
                      StationCase{0, true, 1, true, 0}, StationCase{-2, false, 1, true, 3},
                      StationCase{2.7, true, 2.7, false, 1}, StationCase{2.7, false, 2.7, false, 4},
                      StationCase{3, true, 3, false, 2}, StationCase{1, false, 1, false, 3},
                      StationCase{0.5, true, 1, true, 0}, StationCase{3.5, false, 3, true, 5},
                      StationCase{kInf, true, 3, true, 2}, StationCase{-kInf, false, 1, true, 3}));

TEST_F(PluginTest, ColourChangeSendsStationIdAndIsNeverWrittenBack) {
  Reset();
  client->WriteBoolean(kRed, false);
  auto calls = ListenerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].intValue, 3);
  EXPECT_TRUE(OwnWriteKeys().empty());
}

// Values that are not usable: nothing is stored, the HAL is not told, and the
// held value is written back with its own kind.
TEST_F(PluginTest, UnusableNumbersAndColoursAreRefusedAndTheHeldValueShown) {
  client->WriteDouble(kStation, 2);
  client->WriteDouble(kRate, 60);
  struct Case {
    std::string key;
    std::shared_ptr<zelto::Value> value;
    ZELTO_Type kind;
    double held;
  };
  const Case cases[] = {
      {kStation, V::MakeDouble(std::nan("")), ZELTO_DOUBLE, 2},
      {kStation, V::MakeString("3"), ZELTO_DOUBLE, 2},
      {kStation, V::MakeBoolean(true), ZELTO_DOUBLE, 2},
      {kRate, V::MakeDouble(std::nan("")), ZELTO_DOUBLE, 60},
      {kRate, V::MakeString("fast"), ZELTO_DOUBLE, 60},
      {kRed, V::MakeString("blue"), ZELTO_BOOLEAN, 1},
      {kRed, V::MakeDouble(0), ZELTO_BOOLEAN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.value->type()));
    Reset();
    client->Write(c.key, c.value);
    EXPECT_TRUE(ListenerCalls().empty());
    auto v = client->Get(c.key);
    ASSERT_EQ(v->type(), c.kind);
    EXPECT_EQ(c.kind == ZELTO_DOUBLE ? v->GetDouble() : v->GetBoolean(), c.held);
    EXPECT_EQ(OwnWriteKeys(), std::vector<std::string>{c.key});
  }
  // The station id still comes from the held values.
  Reset();
  client->WriteBoolean(kRed, false);
  EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), 4);
}

// A correction is never written over a newer value that a client wrote while
// the corrected one waited for its listener: the table ends on the client's
// last write and the plug-in holds the same.
TEST_F(PluginTest, CorrectionsNeverOverwriteANewerWrite) {
  struct Case {
    std::string key;
    std::shared_ptr<zelto::Value> first, second;
  };
  const Case cases[] = {
      {kStation, V::MakeDouble(5), V::MakeDouble(2)},      {kStation, V::MakeString("x"), V::MakeDouble(2.5)},
      {kRate, V::MakeDouble(500), V::MakeDouble(20)},      {kRed, V::MakeString("x"), V::MakeBoolean(false)},
      {kEStop, V::MakeString("x"), V::MakeBoolean(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    client->SendAtOnce({{c.key, c.first}, {c.key, c.second}});
    client->Quiesce();
    EXPECT_TRUE(*client->Get(c.key) == *c.second);
  }
  EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), 4);  // blue 2.5
  EXPECT_EQ(HALSIM_GetDriverStationEStop(), 0);
}

// The same when the newer write lands at the very moment the correction is
// written: the hook puts it into the table just before the plug-in's write of
// the entry takes the instance's lock.
TEST_F(PluginTest, CorrectionLosesToAWriteLandingAtTheWriteBack) {
  struct Case {
    const char* name;
    std::string key;
    std::shared_ptr<zelto::Value> corrected, newer;
    std::function<void()> expectAgreement;
  };
  const Case cases[] = {
      {"station", kStation, V::MakeDouble(5), V::MakeDouble(2),
       [&] {
         EXPECT_EQ(Double(kStation), 2);
         EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), static_cast<int>(Double(kStation)) - 1);
       }},
      {"e-stop", kEStop, V::MakeString("stop"), V::MakeBoolean(false),
       [&] {
         EXPECT_FALSE(Bool(kEStop));
         EXPECT_EQ(HALSIM_GetDriverStationEStop(), Bool(kEStop));
       }},
      {"rate", kRate, V::MakeDouble(500), V::MakeDouble(60),
       [&] {
         EXPECT_EQ(Double(kRate), 60);
         // The rate the plug-in holds shows only in the ticks' steps.
         client->WriteBoolean(kEnabled, true);
         hal->Clear();
         ASSERT_TRUE(hal->WaitFor([](auto& c) { return MatchTimes(c).size() >= 3; }));
         auto times = MatchTimes(hal->Calls());
         EXPECT_NEAR(times[2] - times[1], 1000.0 / Double(kRate), 1e-6);
       }},
  };
  const zelto::PeerId other = zelto::NewPeerId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZELTO_Entry entry = zelto::GetEntry(zelto::GetDefaultInstance(), c.key);
    std::atomic<bool> fired{false};
    zelto::SetLocalWriteHookForTesting([&, entry](ZELTO_Entry written) {
      if (written != entry || fired.exchange(true)) return;
      zelto::SetLocalWriteHookForTesting({});
      zelto::ApplyRemoteWrites(zelto::GetDefaultInstance(), other, {{c.key, c.newer}});
    });
    client->Write(c.key, c.corrected);
    client->Quiesce();
    zelto::SetLocalWriteHookForTesting({});
    ASSERT_TRUE(fired.load()) << "the plug-in wrote no correction";
    c.expectAgreement();
  }
}

// ---- Tick rate --------------------------------------------------------

TEST_F(PluginTest, RateIsLimitedAndWrittenBackOnlyWhenOutOfRange) {
  struct Case {
    double value, shown;
    bool writtenBack;
  };
  const Case cases[] = {{0, 1, true},  {250, 100, true},  {0.5, 1, true},    {60, 60, false},
                        {1, 1, false}, {100, 100, false}, {kInf, 100, true}, {-kInf, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Reset();
    client->WriteDouble(kRate, c.value);
    EXPECT_EQ(Double(kRate), c.shown);
    EXPECT_EQ(OwnWriteKeys().size(), c.writtenBack ? 1u : 0u);
    EXPECT_TRUE(ListenerCalls().empty());
  }
}

// ---- Failures ---------------------------------------------------------

// A listener that fails on every call is told on stderr once, with what it
// threw; it and the other listeners go on being called.
TEST_F(PluginTest, AFailingListenerIsReportedOnceAndTheOthersKeepRunning) {
  StderrCapture err;
  {
    // Every rewrite of the mode entries begins with this one.
    FailingWrites failure(kTeleop, "no memory for a value");
    client->WriteBoolean(kEnabled, true);
    client->WriteBoolean(kEnabled, false);
    client->WriteBoolean(kEnabled, true);
    client->WriteBoolean(kAuto, true);
    client->WriteDouble(kStation, 2);
    client->WriteBoolean(kRed, false);
    EXPECT_EQ(failure.Count(), 4);
  }
  EXPECT_EQ(err.Count("DriverStationZelto: the listener of " + kEnabled + " failed: no memory for a value"),
            1u)
      << err.Text();
  EXPECT_EQ(err.Count("DriverStationZelto: the listener of " + kAuto + " failed: no memory for a value"), 1u)
      << err.Text();
  EXPECT_EQ(err.Count("failed"), 2u) << err.Text();  // the library saw no failure of its own
  EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), 4);

  // Each failure stopped after the HAL update; the next call runs whole.
  EXPECT_EQ(HALSIM_GetDriverStationAutonomous(), 1);
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 0);
  client->WriteBoolean(kEnabled, true);
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 1);
  EXPECT_TRUE(Bool(kAuto));
  EXPECT_FALSE(Bool(kTeleop));
  EXPECT_TRUE(Bool(kEnabled));
}

// ---- Concurrency ------------------------------------------------------

// Clients write at random while the tick loop runs fast; once quiet, the
// table and the HAL agree and every invariant holds.
TEST_F(PluginTest, RandomWritesFromManyClientsLeaveAConsistentState) {
  client->WriteDouble(kRate, 100);
  const std::string keys[] = {kTeleop, kAuto, kTest, kEnabled, kEStop, kStation, kRed, kRate};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      TableClient me;
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < 400; ++i) {
        const std::string& key = keys[rng() % 8];
        std::shared_ptr<zelto::Value> v;
        switch (rng() % 6) {
          case 0:
          case 1:
          case 2:
            v = V::MakeBoolean(rng() % 2);
            break;
          case 3:
            v = V::MakeDouble(static_cast<double>(rng() % 400) / 10.0 - 10.0);
            break;
          case 4:
            v = V::MakeDouble(rng() % 2 ? std::nan("") : kInf);
            break;
          default:
            v = V::MakeString(std::string(rng() % 100, 'x'));
        }
        // Keep the estop released most of the time so enabling happens.
        if (key == kEStop && v->IsBoolean() && rng() % 4 != 0) v = V::MakeBoolean(false);
        me.Send(key, v);
      }
      me.Quiesce();
    });
  }
  for (auto& w : writers) w.join();
  client->Quiesce();
  testing_support::ExpectPluginInvariants(*client);
}

}  // namespace
