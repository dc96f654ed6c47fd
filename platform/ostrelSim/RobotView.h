// RobotView.h: what the robot sees: the HAL's driver-station state, shown on
// the console and published to the table under "/ostrel/driver_station/",
// and its joysticks, published under "/ostrel/joystick/N/" (axes double[],
// buttons boolean[], povs double[], name string; the arrays as long as the
// HAL's counts).
#pragma once

#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "drivora/thread_safety.h"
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
  void Stop() EXCLUDES(m_mutex);

 private:
  static void OnHalCall(void* param, const HALSIM_DriverStationEvent* event);
  static void OnJoystickCall(void* param, const HALSIM_JoystickEvent* event);
  // Reads and publishes without m_mutex: the HAL's callbacks take it.
  void Run() EXCLUDES(m_mutex);
  using Writes = std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>>;
  void Publish(const HALSIM_DriverStationState& now, const HALSIM_DriverStationState* before, Writes* writes);
  void PublishJoystick(int32_t joystick, const HALSIM_JoystickState& now, const HALSIM_JoystickState* before,
                       Writes* writes);
  void Print(const HALSIM_DriverStationState& now);

  const ZELTO_Inst m_inst;
  const bool m_print;
  // The thread that calls Start and Stop alone.
  int32_t m_callbackUid = 0;
  int32_t m_joystickCallbackUid = 0;
  std::thread m_thread;

  drivora::Mutex m_mutex;
  drivora::CondVar m_wake;                    // something to read, or stopping
  bool m_dirty GUARDED_BY(m_mutex) = false;   // a setter ran since the last new-data notice
  bool m_changed GUARDED_BY(m_mutex) = true;  // the thread has a state to read
  // Bit N: joystick N to read.
  uint32_t m_joysticksChanged GUARDED_BY(m_mutex) = (1u << HALSIM_JOYSTICK_COUNT) - 1;
  bool m_stopping GUARDED_BY(m_mutex) = false;
};

}  // namespace ostrel
