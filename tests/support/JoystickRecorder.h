// JoystickRecorder.h: records every HAL joystick call, in order, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrelHal/Joystick.h"

namespace testing_support {

struct JoystickCall {
  HALSIM_JoystickEvent event;
  std::thread::id thread;
};

// Registers a HAL joystick callback for its lifetime. Thread-safe.
class JoystickRecorder {
 public:
  JoystickRecorder() { m_uid = HALSIM_RegisterJoystickCallback(&JoystickRecorder::OnCall, this); }
  ~JoystickRecorder() { HALSIM_CancelJoystickCallback(m_uid); }
  JoystickRecorder(const JoystickRecorder&) = delete;
  JoystickRecorder& operator=(const JoystickRecorder&) = delete;

  std::vector<JoystickCall> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
  }
  // Waits until pred(calls) holds; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<JoystickCall>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_calls); });
  }

 private:
  static void OnCall(void* param, const HALSIM_JoystickEvent* event) {
    auto* self = static_cast<JoystickRecorder*>(param);
    {
      std::lock_guard lock(self->m_mutex);
      self->m_calls.push_back(JoystickCall{*event, std::this_thread::get_id()});
    }
    self->m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<JoystickCall> m_calls;  // guarded by m_mutex
  int32_t m_uid = 0;
};

}  // namespace testing_support
