// RobotView.h: what the robot sees: the HAL's driver-station state, shown on
// the console and published to the table under "/ostrel/driver_station/".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrelHal/DriverStation.h"
#include "zelto/zelto.h"

namespace ostrel {

inline constexpr const char* kRobotViewPrefix = "/ostrel/driver_station/";

// Watches the HAL through its callback. The HAL's callback only raises a flag
// (it runs on the plug-in's threads) and wakes the view's thread at the
// new-data notice that follows a change; that thread reads the state,
// publishes what changed to the instance and prints a line when the robot's
// mode, enable, emergency stop or station changed. Start and Stop are called
// from one thread.
class RobotView {
 public:
  RobotView(ZELTO_Inst inst, bool print);
  ~RobotView();  // Stop()
  RobotView(const RobotView&) = delete;
  RobotView& operator=(const RobotView&) = delete;

  void Start();
  // Cancels the HAL callback and joins the thread. Idempotent.
  void Stop();

 private:
  static void OnHalCall(void* param, const HALSIM_DriverStationEvent* event);
  void Run();
  void Publish(const HALSIM_DriverStationState& now, const HALSIM_DriverStationState* before);
  void Print(const HALSIM_DriverStationState& now);

  const ZELTO_Inst m_inst;
  const bool m_print;
  int32_t m_callbackUid = 0;
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Guarded by m_mutex. m_dirty: a setter ran since the last new-data notice;
  // m_changed: the thread has a state to read.
  bool m_dirty = false;
  bool m_changed = true;
  bool m_stopping = false;
};

}  // namespace ostrel
