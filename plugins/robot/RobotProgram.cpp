// RobotProgram.cpp: the HAL's notices in, the robot's steps out.
//
// Every step reads the HAL afresh and publishes under m_driveMutex, and so
// does the stop a disable or an emergency stop makes on its caller's thread.
// Whichever of the two comes second decides what the table shows: a step
// that read "enabled" just before a disable may still publish its outputs,
// but the disable's stop waits for it and then writes zero, and every later
// step reads the HAL as disabled.
#include "RobotProgram.h"

#include <cstdio>
#include <exception>

#include "ostrelHal/Joystick.h"

namespace robot {

namespace {

DriverStationReading ReadDriverStation() {
  // One consistent read: never the enable of one update beside the stop of
  // another.
  HALSIM_DriverStationState s;
  HALSIM_GetDriverStationState(&s);
  DriverStationReading ds;
  ds.dsAttached = s.dsAttached != 0;
  ds.enabled = s.enabled != 0;
  ds.estop = s.estop != 0;
  ds.autonomous = s.autonomous != 0;
  ds.test = s.test != 0;
  ds.matchTimeMs = s.matchTimeMs;
  return ds;
}

StickReading ReadStick() {
  // Both axes of one setter call, not of two.
  HALSIM_JoystickState s;
  HALSIM_GetJoystickState(0, &s);
  return {s.axes[kForwardAxis], s.axes[kTurnAxis]};
}

}  // namespace

RobotProgram::~RobotProgram() {
  if (m_initialized.load()) Stop();
}

void RobotProgram::Initialize() {
  if (m_initialized.exchange(true)) return;
  try {
    {
      drivora::MutexLock lock(m_driveMutex);
      m_table.Open(zelto::GetDefaultInstance());
      m_table.Publish(m_controller);
    }
    m_thread = std::thread([this] { Run(); });
    m_callbackUid = HALSIM_RegisterDriverStationCallback(&RobotProgram::OnDriverStation, this);
    // A change made before the callback was registered would have no stop.
    StopIfForbidden();
  } catch (...) {
    Stop();
    m_initialized.store(false);
    throw;
  }
}

void RobotProgram::Stop() {
  HALSIM_CancelDriverStationCallback(m_callbackUid);
  m_callbackUid = 0;
  m_notices.Stop();
  if (m_thread.joinable()) m_thread.join();
  // Nothing drives the robot any more.
  Halt(RobotState::kUnloaded);
}

void RobotProgram::OnDriverStation(void* param, const HALSIM_DriverStationEvent* event) {
  auto* self = static_cast<RobotProgram*>(param);
  switch (event->call) {
    case HALSIM_DS_NEW_DATA:
      self->m_notices.Post(event->monotonicNs);
      return;
    case HALSIM_DS_ENABLED:
    case HALSIM_DS_ESTOP:
    case HALSIM_DS_TEST:
    case HALSIM_DS_DS_ATTACHED:
      self->StopIfForbidden();
      return;
    default:
      return;
  }
}

void RobotProgram::Run() {
  for (;;) {
    int64_t noticeNs = 0;
    switch (m_notices.Wait(kStaleAfter, &noticeNs)) {
      case NoticeQueue::Wake::kStopped:
        return;
      case NoticeQueue::Wake::kTimeout:
        Halt(RobotState::kNoData);
        break;
      case NoticeQueue::Wake::kNotice:
        StepOnNotice(noticeNs);
        break;
    }
  }
}

void RobotProgram::StepOnNotice(int64_t noticeNs) {
  drivora::MutexLock lock(m_driveMutex);
  const double seconds = m_lastNoticeNs == 0 ? 0.0 : static_cast<double>(noticeNs - m_lastNoticeNs) * 1e-9;
  m_lastNoticeNs = noticeNs;
  // The driver station first, then the stick: a stick read after the
  // enabling it is driven under.
  const DriverStationReading ds = ReadDriverStation();
  m_controller.Step(ds, ReadStick(), seconds);
  PublishLocked();
}

void RobotProgram::StopIfForbidden() {
  drivora::MutexLock lock(m_driveMutex);
  if (m_controller.StopUnlessAllowed(ReadDriverStation())) PublishLocked();
}

void RobotProgram::Halt(RobotState state) {
  drivora::MutexLock lock(m_driveMutex);
  m_controller.Halt(state);
  PublishLocked();
}

void RobotProgram::PublishLocked() {
  try {
    m_table.Publish(m_controller);
  } catch (const std::exception& e) {
    if (!m_failureReported) std::fprintf(stderr, "%s: cannot publish: %s\n", kPluginName, e.what());
    m_failureReported = true;
  }
}

}  // namespace robot
