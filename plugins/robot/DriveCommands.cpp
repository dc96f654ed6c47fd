// DriveCommands.cpp: arcade mixing, deadband and the autonomous routine.
#include "DriveCommands.h"

#include <algorithm>
#include <cmath>

namespace robot {

double ApplyDeadband(double axis) {
  if (!std::isfinite(axis)) return 0.0;
  const double magnitude = std::min(std::fabs(axis), 1.0);
  if (magnitude <= kDeadband) return 0.0;
  // An axis of -0.54 gives 0.46 / 0.92 = 0.5, which copysign turns back into -0.5.
  return std::copysign((magnitude - kDeadband) / (1.0 - kDeadband), axis);
}

WheelOutputs ArcadeDrive(double forwardAxis, double turnAxis) {
  const double forward = -ApplyDeadband(forwardAxis);
  const double turn = ApplyDeadband(turnAxis);
  double left = forward + turn;
  double right = forward - turn;
  const double largest = std::max(std::fabs(left), std::fabs(right));
  // Raw axes -1 and 0.54 mix to 1.5 and 0.5, which become 1 and 1/3 here.
  if (largest > 1.0) {
    left /= largest;
    right /= largest;
  }
  // -0.0 would reach the table as a value unequal to 0.0.
  return {left + 0.0, right + 0.0};
}

WheelOutputs AutonomousOutputs(double seconds) {
  // Negated so that NaN, which fails the comparison, also gives zero outputs.
  if (!(seconds >= 0.0)) return {};
  // The first match wins, so the end times must ascend; at exactly 2.0 s the second phase applies.
  for (const AutonomousPhase& phase : kAutonomousRoutine)
    if (seconds < phase.untilSeconds) return phase.outputs;
  return {};
}

}  // namespace robot
