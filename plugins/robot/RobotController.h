// RobotController.h: the robot program's decisions, free of the HAL and the
// table so that tests can step it on a clock of their own.
//
// The safety rule: unless the driver station is attached, enabled, not
// stopped and in teleoperated or autonomous mode, every output and both wheel
// speeds are zero. Each step chooses its outputs from its own reading alone,
// so the first outputs after an enabling come from a reading made after it;
// the only memory across steps is the drive's motion (zero while stopped) and
// the autonomous routine's clock (restarted by each enabling in autonomous).
//
// Not thread-safe: its owner serialises the calls (RobotProgram holds a
// mutex).
#pragma once

#include "DifferentialDrive.h"
#include "DriveCommands.h"
#include "RobotKeys.h"

namespace robot {

// The driver station as the HAL held it at one notice.
struct DriverStationReading {
  bool dsAttached = false;
  bool enabled = false;
  bool estop = false;
  bool autonomous = false;
  bool test = false;
  // Milliseconds since the enabling, as the driver station counts it. Not
  // the routine's clock: the driver station sends the reset at its next
  // tick, so the notice of an enabling still carries the last run's total.
  double matchTimeMs = 0.0;
};

// Joystick 0's two driving axes as the HAL reports them (DriveCommands.h).
struct StickReading {
  double forwardAxis = 0.0;
  double turnAxis = 0.0;
};

// The longest time one step lets pass: a stalled notice must not jump the
// robot across the field when the next one comes.
inline constexpr double kMaxStepSeconds = 0.1;

class RobotController {
 public:
  explicit RobotController(DriveConfig config = {}) : m_drive(config) {}

  // What the reading lets the robot do.
  static RobotState Classify(const DriverStationReading& ds);

  // A new-data notice `seconds` after the previous one: that time (at most
  // kMaxStepSeconds; NaN or negative counts 0) passes under the outputs the
  // previous step chose, then this reading chooses the outputs.
  void Step(const DriverStationReading& ds, const StickReading& stick, double seconds);
  // A change between notices (an enable or a stop): when the reading forbids
  // moving, stops at once without letting time pass, and returns true;
  // otherwise changes nothing and returns false (the next notice drives).
  bool StopUnlessAllowed(const DriverStationReading& ds);
  // Stops at once in a state the readings do not give (kNoData when the
  // notices have stalled, kUnloaded). The routine's clock is kept: a stall
  // in autonomous resumes the routine where it stood.
  void Halt(RobotState state);

  RobotState GetState() const { return m_state; }
  const DifferentialDrive& GetDrive() const { return m_drive; }
  double GetAutonomousSeconds() const { return m_autonomousSeconds; }

 private:
  DifferentialDrive m_drive;
  RobotState m_state = RobotState::kNoData;
  bool m_autonomousRunning = false;  // enabled in autonomous at the last step
  double m_autonomousSeconds = 0.0;  // since the step that saw the enabling
};

}  // namespace robot
