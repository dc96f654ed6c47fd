// DriveCommands.h: what each mode asks of the motors: arcade drive from the
// sticks, the autonomous routine by time. Pure functions of their arguments.
#pragma once

#include <cstddef>

namespace robot {

// The commanded outputs of the two sides, each -1 (full reverse) to 1 (full
// forward).
struct WheelOutputs {
  double left = 0.0;
  double right = 0.0;
  bool operator==(const WheelOutputs&) const = default;
};

// Joystick 0's axes the arcade drive reads. Axis 1 is the left stick's
// vertical, which gamepads report negative when pushed forward; axis 0 is
// the same stick's horizontal, positive to the right. One stick drives, so a
// single-stick joystick works as well as a gamepad.
inline constexpr int kForwardAxis = 1;
inline constexpr int kTurnAxis = 0;
// Sticks rarely rest at exactly 0: within this of centre an axis reads 0,
// beyond it the rest of the travel is scaled to 0..1, so output starts
// smoothly from 0 instead of jumping to the deadband's value.
inline constexpr double kDeadband = 0.08;

// The axis with the deadband applied; NaN and infinities read 0 and the
// result is within -1..1.
double ApplyDeadband(double axis);

// Arcade mixing of the raw axes as joystick 0 reports them: forward is
// -forwardAxis, turn is turnAxis (positive turns clockwise, to the right);
// left = forward + turn, right = forward - turn. When a side would pass 1,
// both are scaled down together, which keeps the ratio between them and so
// the curve the robot drives.
WheelOutputs ArcadeDrive(double forwardAxis, double turnAxis);

// The autonomous routine: drive forward, turn left on the spot, then stand
// still. Each phase lasts until its end time, in seconds since the routine
// began.
struct AutonomousPhase {
  double untilSeconds;
  WheelOutputs outputs;
};
inline constexpr AutonomousPhase kAutonomousRoutine[] = {
    {2.0, {0.5, 0.5}},   // forward at half output
    {3.0, {-0.2, 0.2}},  // counter-clockwise on the spot, about 100 degrees
};
inline constexpr size_t kAutonomousPhaseCount = sizeof kAutonomousRoutine / sizeof kAutonomousRoutine[0];

// The outputs at `seconds` into the routine: zero before 0 (or NaN) and from
// the last phase's end on.
WheelOutputs AutonomousOutputs(double seconds);

}  // namespace robot
