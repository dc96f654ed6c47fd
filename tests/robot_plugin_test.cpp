// Tests of the sample robot program's plug-in, loaded with dlopen: beside
// the driver station and the joysticks, driven through the table as a
// console would; and alone, with the test as its driver station, stepping it
// by the notices it sends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

#include "RobotKeys.h"
#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "support/Plugin.h"
#include "support/Wait.h"
#include "zelto/zelto.h"

namespace {

using robot::kNumberKeys;
using testing_support::PluginLibrary;
using testing_support::TableClient;
using testing_support::WaitUntil;

const std::string kMode = "/sim/DS_CONTROL/mode/";
const std::string kEnabled = kMode + "enabled?";
const std::string kEStop = kMode + "estop?";
const std::string kAuto = kMode + "auto?";
const std::string kAxes0 = "/sim/joystick/0/axes";

double Number(robot::NumberKey key) {
  const auto v = zelto::GetEntryValue(zelto::GetEntry(zelto::GetDefaultInstance(), kNumberKeys[key]));
  return v && v->IsDouble() ? v->GetDouble() : -999.0;
}

std::string State() {
  const auto v = zelto::GetEntryValue(zelto::GetEntry(zelto::GetDefaultInstance(), robot::kStateKey));
  return v && v->IsString() ? v->GetString() : "(none)";
}

struct Outputs {
  double left, right;
  bool operator==(const Outputs&) const = default;
};
Outputs CommandedOutputs() { return {Number(robot::kLeftOutput), Number(robot::kRightOutput)}; }

// Every output and both wheel speeds are zero.
bool Still() {
  return CommandedOutputs() == Outputs{0, 0} && Number(robot::kLeftSpeed) == 0.0 &&
         Number(robot::kRightSpeed) == 0.0;
}

std::array<double, 3> PoseNow() {
  return {Number(robot::kPoseX), Number(robot::kPoseY), Number(robot::kPoseHeadingDeg)};
}

// Waits until the driver station has announced `count` more notices.
bool NoticesPass(uint64_t count) {
  const uint64_t target = HALSIM_GetDriverStationNewDataCount() + count;
  return WaitUntil([&] { return HALSIM_GetDriverStationNewDataCount() >= target; });
}

class RobotPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALSIM_ResetDriverStationData();
    HALSIM_ResetJoystickData();
    client = std::make_unique<TableClient>();
    ASSERT_TRUE(testing_support::LoadAndStart(ds, testing_support::PluginPath()));
    ASSERT_TRUE(testing_support::LoadAndStart(joy, testing_support::JoystickPluginPath()));
    ASSERT_TRUE(testing_support::LoadAndStart(bot, testing_support::RobotPluginPath()));
  }
  void TearDown() override {
    bot.reset();
    joy.reset();
    ds.reset();
    client.reset();
  }

  void PushStickForward() { client->Write(kAxes0, zelto::Value::MakeDoubleArray({0.0, -1.0})); }
  // Enabled in teleop with the stick forward, until the robot has gone 0.2 m
  // further.
  void DriveForward() {
    const double from = Number(robot::kPoseX);
    client->WriteBoolean(kEnabled, true);
    PushStickForward();
    ASSERT_TRUE(WaitUntil([&] { return Number(robot::kPoseX) > from + 0.2; }))
        << "x " << Number(robot::kPoseX);
    ASSERT_FALSE(Still());
  }

  std::unique_ptr<TableClient> client;
  std::unique_ptr<PluginLibrary> ds, joy, bot;
};

TEST_F(RobotPluginTest, PublishesEveryKeyStandingStillAtLoad) {
  for (int k = 0; k < robot::kNumberKeyCount; ++k)
    EXPECT_EQ(Number(static_cast<robot::NumberKey>(k)), 0.0) << kNumberKeys[k];
  EXPECT_EQ(State(), "disabled");
}

TEST_F(RobotPluginTest, EnabledTeleopWithTheStickForwardDrivesStraightAhead) {
  DriveForward();
  EXPECT_EQ(State(), "teleop");
  EXPECT_EQ(CommandedOutputs(), (Outputs{1, 1}));
  EXPECT_GT(Number(robot::kLeftSpeed), 0.0);
  EXPECT_NEAR(Number(robot::kPoseY), 0.0, 1e-9);
  EXPECT_NEAR(Number(robot::kPoseHeadingDeg), 0.0, 1e-9);

  // Stick to the right: the robot turns clockwise.
  client->Write(kAxes0, zelto::Value::MakeDoubleArray({1.0, 0.0}));
  EXPECT_TRUE(WaitUntil([] { return Number(robot::kPoseHeadingDeg) < -10.0; }));
  EXPECT_EQ(CommandedOutputs(), (Outputs{1, -1}));
}

// Whether the robot stood still when the HAL told of a disable, before the
// new-data notice that follows could step it. Registered after the robot's
// callback, so called after it for the same HAL call.
class StillAtDisable {
 public:
  StillAtDisable() : m_uid(HALSIM_RegisterDriverStationCallback(&StillAtDisable::On, this)) {}
  ~StillAtDisable() { HALSIM_CancelDriverStationCallback(m_uid); }
  // 1 still, 0 moving, -1 no disable seen.
  int Seen() const { return m_seen.load(); }

 private:
  static void On(void* param, const HALSIM_DriverStationEvent* event) {
    auto* self = static_cast<StillAtDisable*>(param);
    if (event->call != HALSIM_DS_ENABLED || event->intValue != 0 || self->m_seen.load() != -1) return;
    self->m_seen.store(Still() ? 1 : 0);
  }
  std::atomic<int> m_seen{-1};
  const int32_t m_uid;
};

// A disable or an emergency stop zeroes every output within the HAL call
// that disables, before any notice, and the robot moves no further.
TEST_F(RobotPluginTest, DisableOrEStopZeroesEveryOutputAtOnce) {
  const struct {
    const char* name;
    std::string key;
    bool value;
    const char* state;
  } cases[] = {{"disable", kEnabled, false, "disabled"}, {"emergency stop", kEStop, true, "estop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->WriteBoolean(kEStop, false);
    DriveForward();
    {
      StillAtDisable watch;
      client->WriteBoolean(c.key, c.value);
      EXPECT_EQ(watch.Seen(), 1);
    }
    EXPECT_TRUE(Still());
    EXPECT_EQ(State(), c.state);
    const auto stoppedAt = PoseNow();
    ASSERT_TRUE(NoticesPass(5));
    EXPECT_TRUE(Still());
    EXPECT_EQ(PoseNow(), stoppedAt);
  }
  // Stopped, the robot cannot be enabled; it stays still.
  client->WriteBoolean(kEnabled, true);
  PushStickForward();
  ASSERT_TRUE(NoticesPass(5));
  EXPECT_TRUE(Still());
}

// A stick held while disabled does not drive after the enabling: the first
// outputs come from a reading made after it, and only a fresh write moves.
TEST_F(RobotPluginTest, AStickHeldWhileDisabledDoesNotDriveAfterEnabling) {
  PushStickForward();
  ASSERT_TRUE(NoticesPass(3));
  EXPECT_TRUE(Still());

  client->WriteBoolean(kEnabled, true);
  ASSERT_TRUE(WaitUntil([] { return State() == "teleop"; }));
  ASSERT_TRUE(NoticesPass(5));
  EXPECT_TRUE(Still());
  EXPECT_EQ(Number(robot::kPoseX), 0.0);

  PushStickForward();
  EXPECT_TRUE(WaitUntil([] { return CommandedOutputs() == Outputs{1, 1}; }));
}

TEST_F(RobotPluginTest, AutonomousRunsTheRoutineThenStandsStill) {
  client->WriteBoolean(kAuto, true);
  client->WriteBoolean(kEnabled, true);
  EXPECT_TRUE(WaitUntil([] { return State() == "autonomous" && CommandedOutputs() == Outputs{0.5, 0.5}; }));
  EXPECT_TRUE(WaitUntil([] { return CommandedOutputs() == Outputs{-0.2, 0.2}; }));
  EXPECT_TRUE(WaitUntil([] { return Still(); }));
  EXPECT_EQ(State(), "autonomous");
  EXPECT_GT(Number(robot::kPoseX), 1.0);
  EXPECT_GT(Number(robot::kPoseHeadingDeg), 20.0);
}

TEST_F(RobotPluginTest, UnloadingLeavesTheRobotStill) {
  DriveForward();
  bot.reset();
  EXPECT_TRUE(Still());
  EXPECT_EQ(State(), "unloaded");
}

// The robot alone, with the test as its driver station: it steps only when
// the test announces new data.
class RobotOnItsOwnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALSIM_ResetDriverStationData();
    HALSIM_ResetJoystickData();
    ASSERT_TRUE(testing_support::LoadAndStart(bot, testing_support::RobotPluginPath()));
  }
  void TearDown() override { bot.reset(); }

  // Announces new data until `done` holds or 10 s have passed.
  static bool NotifyUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      HALSIM_NotifyDriverStationNewData();
      return done();
    });
  }

  std::unique_ptr<PluginLibrary> bot;
};

TEST_F(RobotOnItsOwnTest, AnEnableWithNoDriverStationMovesNothing) {
  EXPECT_EQ(State(), "disabled");
  // Enabled with the stick pushed, but no driver station attached.
  HALSIM_SetDriverStationEnabled(1);
  const double forward[] = {0.0, -1.0};
  HALSIM_SetJoystickAxes(0, 2, forward);
  for (int i = 0; i < 20; ++i) HALSIM_NotifyDriverStationNewData();
  EXPECT_TRUE(NotifyUntil([] { return State() == "no data"; }));
  EXPECT_TRUE(Still());
}

TEST_F(RobotOnItsOwnTest, ADriverStationGoneQuietStopsTheRobot) {
  HALSIM_SetDriverStationDsAttached(1);
  HALSIM_SetDriverStationEnabled(1);
  const double forward[] = {0.0, -1.0};
  HALSIM_SetJoystickAxes(0, 2, forward);
  ASSERT_TRUE(NotifyUntil([] { return CommandedOutputs() == Outputs{1, 1}; }));
  // No more notices: the robot stops by itself, still enabled.
  EXPECT_TRUE(WaitUntil([] { return State() == "no data"; }));
  EXPECT_TRUE(Still());
  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), 1);
  // Notices again: it drives again.
  EXPECT_TRUE(NotifyUntil([] { return CommandedOutputs() == Outputs{1, 1}; }));
  EXPECT_EQ(State(), "teleop");
}

}  // namespace
