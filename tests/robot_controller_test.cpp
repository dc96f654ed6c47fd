// Tests of the sample robot program's drive, stepped on the tests' own clock:
// the arcade mixing, the deadband, the autonomous routine, the safety rule
// and the kinematic model.
#include "RobotController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>

#include "DifferentialDrive.h"
#include "DriveCommands.h"
#include "RobotKeys.h"

namespace {

using robot::DifferentialDrive;
using robot::DriveConfig;
using robot::DriverStationReading;
using robot::RobotController;
using robot::RobotState;
using robot::StickReading;
using robot::WheelOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTick = 0.02;  // the driver station's default period

// The base of the readings below: Autonomous() and Disabled() each change one field of it, so a
// case differs from an allowed reading just where it says so.
DriverStationReading Teleop() {
  DriverStationReading ds;
  ds.dsAttached = true;
  ds.enabled = true;
  return ds;
}

DriverStationReading Autonomous() {
  DriverStationReading ds = Teleop();
  ds.autonomous = true;
  return ds;
}

// The station stays attached, because a detached one is expected to give kNoData rather than
// kDisabled.
DriverStationReading Disabled() {
  DriverStationReading ds = Teleop();
  ds.enabled = false;
  return ds;
}

// Joystick 0 as a gamepad reports the left stick pushed fully forward.
constexpr StickReading kFullForward{-1.0, 0.0};
constexpr StickReading kCentred{0.0, 0.0};

// Steps the controller `seconds` at the default tick.
void RunFor(RobotController& c, const DriverStationReading& ds, const StickReading& stick, double seconds) {
  // The quotient is rounded, not truncated: a result a hair under 75 for 1.5 s would otherwise
  // lose a tick.
  for (int i = 0; i < static_cast<int>(std::lround(seconds / kTick)); ++i) c.Step(ds, stick, kTick);
}

// Compares exactly, since a stop must set zeros rather than let the speeds decay towards them
// through the motor lag.
bool AllZero(const RobotController& c) {
  const auto& d = c.GetDrive();
  return d.GetOutputs() == WheelOutputs{} && d.GetSpeeds().left == 0.0 && d.GetSpeeds().right == 0.0;
}

TEST(RobotDriveCommandsTest, DeadbandZeroesTheCentreAndScalesTheRest) {
  const struct {
    double axis, expected;
  } cases[] = {
      {0.0, 0.0},    {0.05, 0.0},  {-robot::kDeadband, 0.0},
      {1.0, 1.0},    {-1.0, -1.0}, {0.54, 0.5},
      {-0.54, -0.5}, {2.0, 1.0},   {-7.0, -1.0},
      {kNaN, 0.0},   {kInf, 0.0},  {-kInf, 0.0},
  };
  // The expected values fit a linear rescale with a deadband of 0.08: (0.54 - 0.08) / (1 - 0.08) =
  // 0.5. A finite axis beyond the range is clamped to 1 or -1, while NaN and the infinities read
  // as centred.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    EXPECT_NEAR(robot::ApplyDeadband(c.axis), c.expected, 1e-12);
  }
}

TEST(RobotDriveCommandsTest, ArcadeMixesForwardAndTurnAndKeepsTheRatio) {
  const struct {
    const char* name;
    double forwardAxis, turnAxis;
    WheelOutputs expected;
  } cases[] = {
      {"centred", 0.0, 0.0, {0.0, 0.0}},
      {"inside the deadband", 0.05, -0.07, {0.0, 0.0}},
      {"stick forward reads negative", -1.0, 0.0, {1.0, 1.0}},
      {"stick back", 1.0, 0.0, {-1.0, -1.0}},
      {"half forward", -0.54, 0.0, {0.5, 0.5}},
      {"turn right on the spot", 0.0, 1.0, {1.0, -1.0}},
      {"turn left on the spot", 0.0, -1.0, {-1.0, 1.0}},
      {"forward and full right: scaled, not clipped", -1.0, 1.0, {1.0, 0.0}},
      {"forward and half right keeps 3:1", -1.0, 0.54, {1.0, 1.0 / 3.0}},
      {"back with the nose to the left", 1.0, -0.54, {-1.0, -1.0 / 3.0}},
      {"beyond the range", -3.0, 0.0, {1.0, 1.0}},
      {"NaN reads centred", kNaN, kNaN, {0.0, 0.0}},
  };
  // The forward axis is negated, then left is forward plus turn and right is forward minus turn.
  // When either passes 1 in size, both are divided by the larger: axes -1 and 0.54 give 1 + 0.5 =
  // 1.5 and 1 - 0.5 = 0.5, hence 1 and 1/3. Clipping would give 1 and 0.5 and change the curve.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WheelOutputs out = robot::ArcadeDrive(c.forwardAxis, c.turnAxis);
    EXPECT_NEAR(out.left, c.expected.left, 1e-12);
    EXPECT_NEAR(out.right, c.expected.right, 1e-12);
    // EXPECT_NEAR accepts -0.0 as 0.0, so the sign bit is tested separately; negating a centred
    // axis is one way to get a negative zero.
    EXPECT_FALSE(std::signbit(out.left) && out.left == 0.0) << "-0 would reach the table";
  }
}

// The phases include their start and exclude their end: forward from 0 up to 2 s, turning from 2
// up to 3 s, still from 3 s on. A negative or NaN time also gives still.
TEST(RobotDriveCommandsTest, AutonomousRoutineByTime) {
  const WheelOutputs forward{0.5, 0.5}, turn{-0.2, 0.2}, still{};
  const struct {
    double seconds;
    WheelOutputs expected;
  } cases[] = {
      {-0.01, still}, {0.0, forward}, {1.99, forward}, {2.0, turn},
      {2.99, turn},   {3.0, still},   {60.0, still},   {kNaN, still},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(robot::AutonomousOutputs(c.seconds), c.expected);
  }
}

// The safety rule: whatever forbids moving zeroes every output and speed in
// the very step that reads it, and the robot then stays where it stopped.
TEST(RobotControllerTest, EveryReadingThatForbidsMovingStopsAtOnce) {
  // The readings below leave enabled set, so the expected states also fix the precedence: an
  // emergency stop wins over autonomous, and test mode wins over autonomous.
  DriverStationReading detached = Teleop();
  detached.dsAttached = false;
  DriverStationReading stopped = Teleop();
  stopped.estop = true;
  DriverStationReading stoppedInAutonomous = Autonomous();
  stoppedInAutonomous.estop = true;
  DriverStationReading test = Teleop();
  test.test = true;
  DriverStationReading testAndAutonomous = Autonomous();
  testAndAutonomous.test = true;
  const struct {
    const char* name;
    DriverStationReading ds;
    RobotState state;
  } cases[] = {
      {"disabled", Disabled(), RobotState::kDisabled},
      {"emergency stop while enabled", stopped, RobotState::kEStopped},
      {"emergency stop in autonomous", stoppedInAutonomous, RobotState::kEStopped},
      {"no driver station", detached, RobotState::kNoData},
      {"test mode", test, RobotState::kTest},
      {"test and autonomous at once", testAndAutonomous, RobotState::kTest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotController controller;
    RunFor(controller, Teleop(), kFullForward, 1.0);
    // Makes sure the robot is near its full 3 m/s first; a robot that had never moved would pass
    // the checks for zero below.
    ASSERT_GT(controller.GetDrive().GetSpeeds().left, 2.9);

    // The stick is still held forward, so the zeros have to come from the reading and not from a
    // centred stick.
    controller.Step(c.ds, kFullForward, kTick);
    EXPECT_EQ(controller.GetState(), c.state);
    EXPECT_TRUE(AllZero(controller));
    const robot::Pose stoppedAt = controller.GetDrive().GetPose();
    RunFor(controller, c.ds, kFullForward, 1.0);
    EXPECT_TRUE(AllZero(controller));
    EXPECT_EQ(controller.GetDrive().GetPose().x, stoppedAt.x);
  }
}

TEST(RobotControllerTest, AChangeBetweenNoticesStopsWithoutTimePassing) {
  RobotController controller;
  RunFor(controller, Teleop(), kFullForward, 1.0);
  const double x = controller.GetDrive().GetPose().x;

  // A reading that allows moving returns false and leaves the running outputs alone; one that
  // forbids it returns true after stopping.
  EXPECT_FALSE(controller.StopUnlessAllowed(Teleop()));
  EXPECT_EQ(controller.GetDrive().GetOutputs(), (WheelOutputs{1.0, 1.0}));

  EXPECT_TRUE(controller.StopUnlessAllowed(Disabled()));
  EXPECT_EQ(controller.GetState(), RobotState::kDisabled);
  EXPECT_TRUE(AllZero(controller));
  // The position was taken before the stop, so this tick must add nothing. Had the old speed
  // survived, 0.02 s at 3 m/s would add about 0.06 m.
  controller.Step(Disabled(), kFullForward, kTick);
  EXPECT_EQ(controller.GetDrive().GetPose().x, x);
}

// The first outputs after an enabling come from the reading of that step,
// never from one made while disabled; and the time before the enabling,
// spent disabled, moves nothing.
TEST(RobotControllerTest, TheFirstOutputsAfterAnEnablingComeFromAFreshReading) {
  RobotController controller;
  RunFor(controller, Disabled(), kFullForward, 0.5);
  EXPECT_TRUE(AllZero(controller));

  // The stick was forward all through the disabled time, so outputs other than zero here would
  // mean that an old reading had been used.
  controller.Step(Teleop(), kCentred, kTick);
  EXPECT_EQ(controller.GetDrive().GetOutputs(), WheelOutputs{});

  controller.Step(Disabled(), kFullForward, kTick);
  // The seconds passed to Step are the time since the step before, which was spent disabled. The
  // new outputs therefore apply at once, but even the longest counted step leaves x at 0.
  controller.Step(Teleop(), kFullForward, robot::kMaxStepSeconds);
  EXPECT_EQ(controller.GetDrive().GetOutputs(), (WheelOutputs{1.0, 1.0}));
  EXPECT_EQ(controller.GetDrive().GetPose().x, 0.0);
}

TEST(RobotControllerTest, AutonomousRunsItsRoutineFromEachEnabling) {
  RobotController controller;
  DriverStationReading ds = Autonomous();
  // The driver station resets the match time at its next tick, so the
  // enabling's own notice still carries the last run's total.
  ds.matchTimeMs = 14000;
  const struct {
    double at;
    WheelOutputs expected;
  } checkpoints[] = {{1.0, {0.5, 0.5}}, {2.5, {-0.2, 0.2}}, {3.5, {}}};
  // The second run shows that a disabled step ends the routine and the next enabling starts its
  // clock from zero again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    double now = 0.0;
    // The enabling step counts no time. It must command the first phase although the match time
    // reads 14 s, which would already be past the routine's end.
    controller.Step(ds, kCentred, kTick);
    EXPECT_EQ(controller.GetState(), RobotState::kAutonomous);
    EXPECT_EQ(controller.GetDrive().GetOutputs(), (WheelOutputs{0.5, 0.5}));
    for (const auto& c : checkpoints) {
      // Runs just the time since the last checkpoint: 1.0, 1.5 and 1.0 s, or 50, 75 and 50 ticks.
      // The stick is held forward to show that it has no effect in autonomous.
      RunFor(controller, ds, kFullForward, c.at - now);
      now = c.at;
      // Adding up 0.02 gathers rounding error, hence the tolerance; the checkpoints also keep
      // clear of the phase changes at 2 and 3 s, where that error could pick the other phase.
      EXPECT_NEAR(controller.GetAutonomousSeconds(), c.at, 1e-9);
      EXPECT_EQ(controller.GetDrive().GetOutputs(), c.expected);
    }
    controller.Step(Disabled(), kCentred, kTick);
  }
}

TEST(RobotControllerTest, AStallCountsAsOneBoundedStep) {
  const struct {
    const char* name;
    double seconds;
    double counted;
  } cases[] = {
      {"one tick", kTick, kTick},
      {"a stall of 5 s", 5.0, robot::kMaxStepSeconds},
      {"a clock that went back", -1.0, 0.0},
      {"NaN", kNaN, 0.0},
  };
  // Without the lag the wheels take their target speed at once, so the distance is simply speed
  // times counted time: one tick gives 3 * 0.02 = 0.06 m.
  DriveConfig instant;
  instant.timeConstant = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotController controller(instant);
    // A step of zero length enables the drive and sets its outputs, so that the whole of the next
    // step is driven at full speed.
    controller.Step(Teleop(), kFullForward, 0.0);
    controller.Step(Teleop(), kFullForward, c.seconds);
    EXPECT_NEAR(controller.GetDrive().GetPose().x, instant.maxSpeed * c.counted, 1e-12);
  }
}

// Unlike a disabled step, Halt leaves the routine's clock alone, so autonomous resumes where it
// was. The 50 steps reach 0.98 s, as the first is the enabling, and the step after the halt makes
// it 1.00 s.
TEST(RobotControllerTest, AHaltStopsAndKeepsTheRoutineClock) {
  RobotController controller;
  RunFor(controller, Autonomous(), kCentred, 1.0);
  const double routineAt = controller.GetAutonomousSeconds();
  controller.Halt(RobotState::kNoData);
  EXPECT_EQ(controller.GetState(), RobotState::kNoData);
  EXPECT_TRUE(AllZero(controller));
  controller.Step(Autonomous(), kCentred, kTick);
  EXPECT_NEAR(controller.GetAutonomousSeconds(), routineAt + kTick, 1e-9);
}

// The kinematic model against closed forms.
TEST(DifferentialDriveTest, MotionMatchesTheClosedForms) {
  DriveConfig instant;
  instant.timeConstant = 0.0;
  const DriveConfig lagged;  // the plug-in's
  const double pi = std::numbers::pi;
  // Left 0.5, right 1 at 3 m/s and 0.6 m: 2.25 m/s on a circle of radius 0.9.
  const double quarterTurn = (pi / 2) / ((3.0 - 1.5) / 0.6);
  // Half a second, before the speed settles: 3 (t - T (1 - e^(-t/T))).
  const double laggedRun = 3.0 * (0.5 - 0.1 * (1.0 - std::exp(-5.0)));
  // The step counts vary on purpose: the pose must not depend on how the time is divided. The left
  // turn circles the point (0, 0.9), so a quarter ends at (0.9, 0.9) and three quarters at (-0.9,
  // 0.9), where a heading of 270 wraps to -90.
  const struct {
    const char* name;
    DriveConfig config;
    WheelOutputs outputs;
    double seconds;
    int steps;
    robot::Pose expected;
  } cases[] = {
      {"straight, one step", instant, {1, 1}, 2.0, 1, {6.0, 0.0, 0.0}},
      {"straight, 100 steps", instant, {1, 1}, 2.0, 100, {6.0, 0.0, 0.0}},
      {"backward", instant, {-0.5, -0.5}, 1.0, 50, {-1.5, 0.0, 0.0}},
      {"straight with the lag", lagged, {1, 1}, 0.5, 25, {laggedRun, 0.0, 0.0}},
      {"on the spot, 1 rad", instant, {-0.1, 0.1}, 1.0, 50, {0.0, 0.0, 180.0 / pi}},
      {"on the spot, clockwise", instant, {0.1, -0.1}, 1.0, 7, {0.0, 0.0, -180.0 / pi}},
      {"a quarter circle left", instant, {0.5, 1.0}, quarterTurn, 13, {0.9, 0.9, 90.0}},
      {"270 degrees reads -90", instant, {0.5, 1.0}, 3 * quarterTurn, 40, {-0.9, 0.9, -90.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DifferentialDrive drive(c.config);
    drive.Command(c.outputs);
    // Advance takes the 2 s of the first case whole; the bound on a step's length belongs to the
    // controller.
    for (int i = 0; i < c.steps; ++i) drive.Advance(c.seconds / c.steps);
    EXPECT_NEAR(drive.GetPose().x, c.expected.x, 1e-9);
    EXPECT_NEAR(drive.GetPose().y, c.expected.y, 1e-9);
    EXPECT_NEAR(drive.GetPose().headingDeg, c.expected.headingDeg, 1e-9);
  }
}

TEST(DifferentialDriveTest, SpeedsFollowTheOutputsWithTheLagAndStopAtOnce) {
  DifferentialDrive drive;
  drive.Command({1.0, -0.5});
  drive.Advance(0.1);  // one time constant
  EXPECT_NEAR(drive.GetSpeeds().left, 3.0 * (1 - std::exp(-1.0)), 1e-12);
  EXPECT_NEAR(drive.GetSpeeds().right, -1.5 * (1 - std::exp(-1.0)), 1e-12);
  // This is 100 time constants, so what is left of the lag is far below the precision of 3.0 and
  // exact equality can be asked for.
  drive.Advance(10.0);
  EXPECT_EQ(drive.GetSpeeds().left, 3.0) << "settled, not creeping";

  // Command limits its input itself, whoever calls it: 2.0 becomes 1.0 and NaN becomes 0.
  drive.Command({2.0, kNaN});
  EXPECT_EQ(drive.GetOutputs(), (WheelOutputs{1.0, 0.0}));
  const robot::Pose before = drive.GetPose();
  // Stop must clear the speeds as well as the outputs. With the outputs alone at zero, the left
  // wheel would coast about 3.0 * 0.1 = 0.3 m through the lag, and the pose checks below would
  // fail.
  drive.Stop();
  EXPECT_EQ(drive.GetOutputs(), WheelOutputs{});
  EXPECT_EQ(drive.GetSpeeds().left, 0.0);
  EXPECT_EQ(drive.GetSpeeds().right, 0.0);
  drive.Advance(1.0);
  EXPECT_EQ(drive.GetPose().x, before.x);
  EXPECT_EQ(drive.GetPose().headingDeg, before.headingDeg);
}

// docs/robot-program.md lists the keys for users; it must list every one.
TEST(RobotKeysTest, TheGuideListsEveryKeyAndState) {
  std::ifstream file(std::string(DRIVORA_SOURCE_DIR) + "/docs/robot-program.md");
  ASSERT_TRUE(file) << "docs/robot-program.md";
  std::stringstream text;
  text << file.rdbuf();
  // The backquotes are part of the search, so a key that merely begins another key does not count
  // as listed.
  for (const char* key : robot::kNumberKeys)
    EXPECT_NE(text.str().find(std::string("`") + key + "`"), std::string::npos) << key;
  EXPECT_NE(text.str().find(std::string("`") + robot::kStateKey + "`"), std::string::npos);
  for (const char* state : robot::kStateNames)
    EXPECT_NE(text.str().find(std::string("`") + state + "`"), std::string::npos) << state;
}

}  // namespace
