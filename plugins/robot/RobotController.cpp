// RobotController.cpp: the mode a reading allows and the outputs it asks for.
#include "RobotController.h"

#include <algorithm>
#include <cmath>

namespace robot {

RobotState RobotController::Classify(const DriverStationReading& ds) {
  if (ds.estop) return RobotState::kEStopped;
  if (!ds.enabled) return RobotState::kDisabled;
  // Enabled, yet no driver station says so: the enable is not to be trusted.
  if (!ds.dsAttached) return RobotState::kNoData;
  // Both flags should never be set; standing still is the safe reading.
  if (ds.test) return RobotState::kTest;
  return ds.autonomous ? RobotState::kAutonomous : RobotState::kTeleop;
}

void RobotController::Step(const DriverStationReading& ds, const StickReading& stick, double seconds) {
  const double elapsed = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kMaxStepSeconds);
  m_drive.Advance(elapsed);
  m_state = Classify(ds);
  switch (m_state) {
    case RobotState::kAutonomous:
      m_autonomousSeconds = m_autonomousRunning ? m_autonomousSeconds + elapsed : 0.0;
      m_autonomousRunning = true;
      m_drive.Command(AutonomousOutputs(m_autonomousSeconds));
      return;
    case RobotState::kTeleop:
      m_autonomousRunning = false;
      m_drive.Command(ArcadeDrive(stick.forwardAxis, stick.turnAxis));
      return;
    default:
      m_autonomousRunning = false;
      m_drive.Stop();
      return;
  }
}

bool RobotController::StopUnlessAllowed(const DriverStationReading& ds) {
  const RobotState state = Classify(ds);
  if (state == RobotState::kTeleop || state == RobotState::kAutonomous) return false;
  m_state = state;
  m_autonomousRunning = false;
  m_drive.Stop();
  return true;
}

void RobotController::Halt(RobotState state) {
  m_state = state;
  m_drive.Stop();
}

}  // namespace robot
