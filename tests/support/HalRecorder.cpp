// HalRecorder.cpp: HAL call recording for tests.
#include "support/HalRecorder.h"

namespace testing_support {

HalRecorder::HalRecorder() { m_uid = HALSIM_RegisterDriverStationCallback(&HalRecorder::OnCall, this); }

HalRecorder::~HalRecorder() { HALSIM_CancelDriverStationCallback(m_uid); }

void HalRecorder::OnCall(void* param, const HALSIM_DriverStationEvent* event) {
  // The HAL passes back the `this` given at registration, which is how a static function reaches
  // its recorder.
  auto* self = static_cast<HalRecorder*>(param);
  {
    std::lock_guard lock(self->m_mutex);
    self->m_calls.push_back(HalCall{event->call, event->intValue, event->doubleValue, event->monotonicNs,
                                    std::this_thread::get_id()});
  }
  // Notified after the lock is released, so a thread woken in WaitFor does not run straight into a
  // held mutex.
  self->m_changed.notify_all();
}

std::vector<HalCall> HalRecorder::Calls() {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<HalCall> HalRecorder::CallsOn(std::thread::id thread) {
  std::vector<HalCall> out;
  std::lock_guard lock(m_mutex);
  for (const auto& c : m_calls)
    if (c.thread == thread) out.push_back(c);
  return out;
}

void HalRecorder::Clear() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

bool HalRecorder::WaitFor(const std::function<bool(const std::vector<HalCall>&)>& pred,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The predicate runs on the live list with m_mutex held, so it must not call this recorder's own
  // methods: the mutex is not recursive. It is tested before the first wait too, so calls recorded
  // earlier count.
  return m_changed.wait_for(lock, timeout, [&] { return pred(m_calls); });
}

}  // namespace testing_support
