// RobotProgram.h: the sample robot program, a plug-in of its own: at each
// new-data notice of the HAL it reads the driver station and joystick 0
// through the HAL's getters, drives a simulated differential drive
// (RobotController) and publishes the result under "/robot/" (RobotKeys.h).
//
// Modes: teleoperated, arcade drive from joystick 0 (DriveCommands.h);
// autonomous, the timed routine (kAutonomousRoutine); anything else, or no
// driver station, every output and wheel speed zero (RobotController.h).
//
// Threads: Initialize runs on the host's thread. The HAL calls OnDriverStation
// on whichever thread made the driver-station call: a new-data notice is only
// posted to m_notices; a change of enable, stop, mode or attachment that
// forbids moving stops the drive there and then, under m_driveMutex, so the
// table shows zero outputs before the HAL setter returns. The robot thread
// (Run) takes the notices and steps under m_driveMutex; when none has come
// for kStaleAfter it stops the drive until the next. Lock order: the caller
// of a driver-station setter (the driver-station plug-in holds its state
// lock) -> m_driveMutex -> the table library's and the HAL's own locks. The
// destructor cancels the callback (which waits for a call in progress),
// stops and joins the robot thread, and publishes zero outputs, so no code
// of the plug-in runs once it is gone.
//
// Failures: a publish that fails (std::bad_alloc from the table library) is
// told on stderr the first time; what it could not write goes out with the
// next one. Initialize throws what it could not do, after undoing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "NoticeQueue.h"
#include "RobotController.h"
#include "RobotTable.h"
#include "drivora/thread_safety.h"
#include "ostrelHal/DriverStation.h"

namespace robot {

// A driver station gone quiet is a reason to doubt it: with no notice for
// this long the robot stops. The driver station ticks at 50 Hz by default;
// below 2 Hz the robot would stop between its ticks.
inline constexpr std::chrono::milliseconds kStaleAfter{500};

class RobotProgram {
 public:
  RobotProgram() = default;
  ~RobotProgram();
  RobotProgram(const RobotProgram&) = delete;
  RobotProgram& operator=(const RobotProgram&) = delete;

  // How the plug-in names itself on the console and on stderr.
  static constexpr const char* kPluginName = "RobotProgram";

  // Publishes the entries (pose 0, 0, 0; outputs zero), starts the robot
  // thread and registers the driver-station callback; called by the entry
  // point on the host's thread. Later calls do nothing once it has
  // succeeded. When it fails (std::bad_alloc, the std::system_error of
  // thread creation) no thread and no callback is left, and it rethrows.
  void Initialize();

 private:
  static void OnDriverStation(void* param, const HALSIM_DriverStationEvent* event);
  void Run() EXCLUDES(m_driveMutex);
  void StepOnNotice(int64_t noticeNs) EXCLUDES(m_driveMutex);
  void StopIfForbidden() EXCLUDES(m_driveMutex);
  void Halt(RobotState state) EXCLUDES(m_driveMutex);
  // Publishes, telling stderr of the first failure; the drive stays as it is.
  void PublishLocked() REQUIRES(m_driveMutex);
  void Stop() EXCLUDES(m_driveMutex);

  NoticeQueue m_notices;  // its own lock

  drivora::Mutex m_driveMutex;
  RobotController m_controller GUARDED_BY(m_driveMutex);
  RobotTable m_table GUARDED_BY(m_driveMutex);
  int64_t m_lastNoticeNs GUARDED_BY(m_driveMutex) = 0;  // 0 before the first step
  bool m_failureReported GUARDED_BY(m_driveMutex) = false;

  // Set by Initialize on the host's thread, then constant until the
  // destructor.
  std::thread m_thread;
  int32_t m_callbackUid = 0;  // 0 while none is registered
  std::atomic<bool> m_initialized{false};
};

}  // namespace robot
