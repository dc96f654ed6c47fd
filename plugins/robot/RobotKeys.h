// RobotKeys.h: what the sample robot program publishes, the one home of its
// keys, units and ranges (the plug-in, its tests and docs/robot-program.md
// follow it).
//
// Entries of the default zelto instance, read-only to network clients (the
// host serves "/robot/" read-only), written by the robot program alone:
//   /robot/pose/x              double  metres, from the start point, forward at heading 0
//   /robot/pose/y              double  metres, to the left of x
//   /robot/pose/heading_deg    double  degrees, counter-clockwise, within (-180, 180]
//   /robot/drive/left_speed    double  m/s of the left wheels, within +-maxSpeed (DifferentialDrive.h)
//   /robot/drive/right_speed   double  m/s of the right wheels, the same range
//   /robot/drive/left_output   double  commanded output of the left motors, -1..1
//   /robot/drive/right_output  double  commanded output of the right motors, -1..1
//   /robot/state               string  what the program is doing: one of kStateNames
// The pose starts at 0, 0, 0 when the plug-in loads. Only entries whose value
// changed are written, all of one step in one batch, so a client never sees
// the pose of one step beside the speeds of another.
#pragma once

#include <cstddef>

namespace robot {

inline constexpr const char* kReadOnlyPrefix = "/robot/";

enum NumberKey {
  kPoseX,
  kPoseY,
  kPoseHeadingDeg,
  kLeftSpeed,
  kRightSpeed,
  kLeftOutput,
  kRightOutput,
  kNumberKeyCount
};

inline constexpr const char* kNumberKeys[kNumberKeyCount] = {
    "/robot/pose/x",
    "/robot/pose/y",
    "/robot/pose/heading_deg",
    "/robot/drive/left_speed",
    "/robot/drive/right_speed",
    "/robot/drive/left_output",
    "/robot/drive/right_output",
};

inline constexpr const char* kStateKey = "/robot/state";

// What the program is doing. Every state but teleop and autonomous holds
// every output and both wheel speeds at zero.
enum class RobotState {
  // Enabled with no driver station attached, or no new-data notice for
  // kStaleAfter (RobotProgram.h).
  kNoData,
  kEStopped,    // the emergency stop is engaged
  kDisabled,    // not stopped, not enabled
  kTeleop,      // enabled, teleoperated: arcade drive from joystick 0
  kAutonomous,  // enabled, autonomous: the timed routine
  kTest,        // enabled, test: this program has nothing to test, so it stands still
  kUnloaded,    // the plug-in was unloaded; nothing drives the robot
  kStateCount
};

inline constexpr const char* kStateNames[static_cast<size_t>(RobotState::kStateCount)] = {
    "no data", "estop", "disabled", "teleop", "autonomous", "test", "unloaded"};

inline constexpr const char* StateName(RobotState state) { return kStateNames[static_cast<size_t>(state)]; }

}  // namespace robot
