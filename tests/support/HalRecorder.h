// HalRecorder.h: records every HAL driver-station call, in order, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrelHal/DriverStation.h"

namespace testing_support {

struct HalCall {
  HALSIM_DriverStationCall call;
  int32_t intValue;
  double doubleValue;
  int64_t monotonicNs;
  std::thread::id thread;
};

// Registers a HAL callback for its lifetime. Thread-safe.
class HalRecorder {
 public:
  HalRecorder();
  ~HalRecorder();

  std::vector<HalCall> Calls();
  // Calls made on one thread, in order.
  std::vector<HalCall> CallsOn(std::thread::id thread);
  void Clear();
  // Waits until pred(calls) holds; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<HalCall>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  static void OnCall(void* param, const HALSIM_DriverStationEvent* event);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<HalCall> m_calls;  // guarded by m_mutex
  int32_t m_uid = 0;
};

}  // namespace testing_support
