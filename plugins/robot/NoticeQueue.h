// NoticeQueue.h: new-data notices handed from whichever thread announced
// them to the robot program's own thread.
//
// The announcing thread (the driver station's tick thread, or the table
// library's dispatcher inside a mode change) only records the notice and
// wakes the waiter, so the robot's work never slows the driver station.
// Notices that come while the robot thread is busy are taken as one, the
// latest: the robot steps by the time between the notices it handles.
#pragma once

#include <chrono>
#include <cstdint>

#include "drivora/thread_safety.h"

namespace robot {

class NoticeQueue {
 public:
  enum class Wake { kNotice, kTimeout, kStopped };

  // Records a notice made at `monotonicNs` (CLOCK_MONOTONIC). Any thread.
  void Post(int64_t monotonicNs) EXCLUDES(m_mutex) {
    drivora::MutexLock lock(m_mutex);
    m_pending = true;
    m_latestNs = monotonicNs;
    m_wake.NotifyOne();
  }

  // Waits up to `timeout` for a notice not yet taken. kNotice: *monotonicNs
  // holds the latest one's time. kTimeout: none came. kStopped: Stop was
  // called (at once, also with a notice pending). One waiting thread.
  Wake Wait(std::chrono::nanoseconds timeout, int64_t* monotonicNs) EXCLUDES(m_mutex) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    drivora::MutexLock lock(m_mutex);
    while (!m_stopped && !m_pending)
      if (!m_wake.WaitUntil(m_mutex, deadline)) break;
    if (m_stopped) return Wake::kStopped;
    if (!m_pending) return Wake::kTimeout;
    m_pending = false;
    *monotonicNs = m_latestNs;
    return Wake::kNotice;
  }

  // Ends every wait from now on. Any thread.
  void Stop() EXCLUDES(m_mutex) {
    drivora::MutexLock lock(m_mutex);
    m_stopped = true;
    m_wake.NotifyAll();
  }

 private:
  drivora::Mutex m_mutex;
  drivora::CondVar m_wake;
  bool m_pending GUARDED_BY(m_mutex) = false;
  int64_t m_latestNs GUARDED_BY(m_mutex) = 0;
  bool m_stopped GUARDED_BY(m_mutex) = false;
};

}  // namespace robot
