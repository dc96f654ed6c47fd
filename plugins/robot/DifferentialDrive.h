// DifferentialDrive.h: a kinematic model of a two-sided (tank) drive on a
// flat field: each side's wheel speed follows its commanded output with a
// first-order lag, and the pose follows the two speeds.
//
// Frame: x forward at heading 0, y to the left, heading counter-clockwise in
// degrees within (-180, 180]. Not thread-safe: one owner steps it.
#pragma once

#include "DriveCommands.h"

namespace robot {

struct DriveConfig {
  double maxSpeed = 3.0;      // m/s of a side at output 1
  double trackWidth = 0.6;    // m between the left and right wheels
  double timeConstant = 0.1;  // s for a side to reach 63 % of a new target; 0 follows at once
};

struct Pose {
  double x = 0.0;           // m
  double y = 0.0;           // m
  double headingDeg = 0.0;  // degrees, (-180, 180]
};

struct WheelSpeeds {
  double left = 0.0;   // m/s
  double right = 0.0;  // m/s
};

class DifferentialDrive {
 public:
  explicit DifferentialDrive(DriveConfig config = {}) : m_config(config) {}

  // The outputs the motors hold from now on, each limited to -1..1 (NaN
  // reads 0).
  void Command(WheelOutputs outputs);
  // Lets `seconds` pass under the outputs commanded last: the speeds move
  // toward output * maxSpeed (and take it once within 1 mm/s of it) and the
  // pose follows the exact mean speeds of the interval, on an arc. Nothing
  // happens for seconds <= 0 or NaN.
  void Advance(double seconds);
  // Zero outputs and zero speeds at once, as motors in brake mode with an
  // ideal stop; the pose stays.
  void Stop();

  const Pose& GetPose() const { return m_pose; }
  const WheelSpeeds& GetSpeeds() const { return m_speeds; }
  const WheelOutputs& GetOutputs() const { return m_outputs; }
  const DriveConfig& GetConfig() const { return m_config; }

 private:
  const DriveConfig m_config;
  Pose m_pose;
  WheelSpeeds m_speeds;
  WheelOutputs m_outputs;
  double m_headingRad = 0.0;  // kept apart from headingDeg so rounding does not drift
};

}  // namespace robot
