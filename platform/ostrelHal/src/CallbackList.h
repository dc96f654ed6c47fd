// CallbackList.h: the HAL's callback registrations, one list per kind of
// call (driver station, joysticks).
//
// Report copies the list under the list's mutex and calls each callback
// outside it, so a callback may call any HAL function, a setter or a Cancel
// included. Cancel waits for the calls in progress on other threads, tracked
// per registration; a call in progress on the cancelling thread (a callback
// that cancels itself) is not waited for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "drivora/thread_safety.h"

namespace ostrel_hal {

template <typename Event>
class CallbackList {
 public:
  using Callback = void (*)(void* param, const Event* event);

  // The uid (> 0) of a new registration, or 0 for a null callback.
  int32_t Register(Callback callback, void* param) EXCLUDES(m_mutex) {
    if (callback == nullptr) return 0;
    auto r = std::make_shared<Registration>();
    r->callback = callback;
    r->param = param;
    drivora::MutexLock lock(m_mutex);
    r->uid = m_nextUid++;
    m_registrations.push_back(r);
    return r->uid;
  }

  void Cancel(int32_t uid) EXCLUDES(m_mutex) {
    drivora::MutexLock lock(m_mutex);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [&](const auto& r) { return r->uid == uid; });
    if (it == m_registrations.end()) return;
    std::shared_ptr<Registration> r = *it;
    m_registrations.erase(it);
    r->cancelled = true;
    const auto self = std::this_thread::get_id();
    while (r->inFlight != static_cast<int>(std::count(r->callers.begin(), r->callers.end(), self)))
      m_idle.Wait(m_mutex);
  }

  void Report(const Event& event) EXCLUDES(m_mutex) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
      drivora::MutexLock lock(m_mutex);
      if (m_registrations.empty()) return;
      targets = m_registrations;
    }
    const auto self = std::this_thread::get_id();
    for (auto& r : targets) {
      {
        drivora::MutexLock lock(m_mutex);
        if (r->cancelled) continue;
        ++r->inFlight;
        r->callers.push_back(self);
      }
      r->callback(r->param, &event);
      {
        drivora::MutexLock lock(m_mutex);
        --r->inFlight;
        r->callers.erase(std::find(r->callers.begin(), r->callers.end(), self));
      }
      m_idle.NotifyAll();
    }
  }

 private:
  struct Registration {
    int32_t uid = 0;
    Callback callback = nullptr;
    void* param = nullptr;
    // Guarded by the list's m_mutex, which an annotation here cannot name.
    bool cancelled = false;
    int inFlight = 0;
    std::vector<std::thread::id> callers;
  };

  drivora::Mutex m_mutex;
  drivora::CondVar m_idle;  // a call in progress ended
  std::vector<std::shared_ptr<Registration>> m_registrations GUARDED_BY(m_mutex);
  int32_t m_nextUid GUARDED_BY(m_mutex) = 1;
};

// CLOCK_MONOTONIC in nanoseconds, the time stamp of every event.
int64_t MonotonicNs();

}  // namespace ostrel_hal
