// RobotView.h: what the robot sees: the HAL's driver-station state, shown on
// the console and published to the table under "/ostrel/driver_station/",
// and its joysticks, published under "/ostrel/joystick/N/" (axes double[],
// buttons boolean[], povs double[], name string; the arrays as long as the
// HAL's counts).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "zelto/zelto.h"

namespace ostrel {

inline constexpr const char* kRobotViewPrefix = "/ostrel/driver_station/";
inline constexpr const char* kJoystickViewPrefix = "/ostrel/joystick/";

// Watches the HAL through its callback. The HAL's callback only raises a flag
// (it runs on the plug-in's threads) and wakes the view's thread at the
// new-data notice that follows a change; that thread reads the state,
// publishes what changed to the instance and prints a line when the robot's
// mode, enable, emergency stop or station changed. A joystick call wakes the
// thread at once (the feeds already send only changes), which publishes the
// joysticks that changed in the same write. Start and Stop are called from
// one thread.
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
  static void OnJoystickCall(void* param, const HALSIM_JoystickEvent* event);
  void Run();
  using Writes = std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>>;
  void Publish(const HALSIM_DriverStationState& now, const HALSIM_DriverStationState* before, Writes* writes);
  void PublishJoystick(int32_t joystick, const HALSIM_JoystickState& now, const HALSIM_JoystickState* before,
                       Writes* writes);
  void Print(const HALSIM_DriverStationState& now);

  const ZELTO_Inst m_inst;
  const bool m_print;
  int32_t m_callbackUid = 0;
  int32_t m_joystickCallbackUid = 0;
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Guarded by m_mutex. m_dirty: a setter ran since the last new-data notice;
  // m_changed: the thread has a state to read.
  bool m_dirty = false;
  bool m_changed = true;
  uint32_t m_joysticksChanged = (1u << HALSIM_JOYSTICK_COUNT) - 1;  // bit N: joystick N to read
  bool m_stopping = false;
};

}  // namespace ostrel
