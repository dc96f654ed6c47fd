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
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_hal {

template <typename Event>
class CallbackList {
 public:
  using Callback = void (*)(void* param, const Event* event);

  // The uid (> 0) of a new registration, or 0 for a null callback.
  int32_t Register(Callback callback, void* param) {
    if (callback == nullptr) return 0;
    auto r = std::make_shared<Registration>();
    r->callback = callback;
    r->param = param;
    std::lock_guard lock(m_mutex);
    r->uid = m_nextUid++;
    m_registrations.push_back(r);
    return r->uid;
  }

  void Cancel(int32_t uid) {
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [&](const auto& r) { return r->uid == uid; });
    if (it == m_registrations.end()) return;
    std::shared_ptr<Registration> r = *it;
    m_registrations.erase(it);
    r->cancelled = true;
    const auto self = std::this_thread::get_id();
    m_idle.wait(lock, [&] {
      const int own = static_cast<int>(std::count(r->callers.begin(), r->callers.end(), self));
      return r->inFlight == own;
    });
  }

  void Report(const Event& event) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
      std::lock_guard lock(m_mutex);
      if (m_registrations.empty()) return;
      targets = m_registrations;
    }
    const auto self = std::this_thread::get_id();
    for (auto& r : targets) {
      {
        std::lock_guard lock(m_mutex);
        if (r->cancelled) continue;
        ++r->inFlight;
        r->callers.push_back(self);
      }
      r->callback(r->param, &event);
      {
        std::lock_guard lock(m_mutex);
        --r->inFlight;
        r->callers.erase(std::find(r->callers.begin(), r->callers.end(), self));
      }
      m_idle.notify_all();
    }
  }

 private:
  struct Registration {
    int32_t uid = 0;
    Callback callback = nullptr;
    void* param = nullptr;
    bool cancelled = false;                // guarded by m_mutex
    int inFlight = 0;                      // guarded by m_mutex
    std::vector<std::thread::id> callers;  // guarded by m_mutex
  };

  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::vector<std::shared_ptr<Registration>> m_registrations;  // guarded by m_mutex
  int32_t m_nextUid = 1;                                       // guarded by m_mutex
};

// CLOCK_MONOTONIC in nanoseconds, the time stamp of every event.
int64_t MonotonicNs();

}  // namespace ostrel_hal
