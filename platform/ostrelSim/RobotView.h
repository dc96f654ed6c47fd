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

// Watches the HAL through its callbacks and publishes on the thread that
// made the change, so what the robot holds reaches the table without a
// thread hand-off and an idle robot's ticks wake no thread of the view's:
// the driver station at the new-data notice that ends every mode update and
// every tick (the setters before it only mark the state changed), a joystick
// at its own call (the feeds already send only changes). Each publication
// reads the HAL and writes what changed in one table write under
// m_publishMutex, so the table takes the states in the order they were read.
// That is safe on any thread: the HAL calls back outside its lock, and the
// table calls nobody back on the writer's thread. Only the console line goes
// to the view's own thread, so a slow stdout holds up no caller. Start and
// Stop are called from one thread.
class RobotView {
 public:
  RobotView(ZELTO_Inst inst, bool print);
  ~RobotView();  // Stop()
  RobotView(const RobotView&) = delete;
  RobotView& operator=(const RobotView&) = delete;

  // Publishes the whole state and every joystick, then follows the HAL.
  void Start() EXCLUDES(m_publishMutex, m_mutex);
  // Cancels the HAL callbacks, prints a line still due and joins the
  // thread. Idempotent.
  void Stop() EXCLUDES(m_mutex);

 private:
  static void OnHalCall(void* param, const HALSIM_DriverStationEvent* event);
  static void OnJoystickCall(void* param, const HALSIM_JoystickEvent* event);
  using Writes = std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>>;
  // Read the HAL and write what changed since the last publication; a
  // changed mode, enable, emergency stop or station queues a line.
  void PublishState() EXCLUDES(m_publishMutex, m_mutex);
  void PublishJoysticks(uint32_t which) EXCLUDES(m_publishMutex);
  void AddStateWrites(const HALSIM_DriverStationState& now, Writes* writes) REQUIRES(m_publishMutex);
  void AddJoystickWrites(int32_t joystick, const HALSIM_JoystickState& now, Writes* writes)
      REQUIRES(m_publishMutex);
  // Prints queued lines until Stop.
  void Run() EXCLUDES(m_mutex);
  void Print(const HALSIM_DriverStationState& now);

  const ZELTO_Inst m_inst;
  const bool m_print;
  // The thread that calls Start and Stop alone.
  int32_t m_callbackUid = 0;
  int32_t m_joystickCallbackUid = 0;
  std::thread m_thread;

  // Held while reading the HAL and writing the table; the HAL's callbacks
  // take it on the plug-ins' threads.
  drivora::Mutex m_publishMutex;
  std::optional<HALSIM_DriverStationState> m_last GUARDED_BY(m_publishMutex);  // as last published
  std::optional<HALSIM_JoystickState> m_lastJoysticks[HALSIM_JOYSTICK_COUNT] GUARDED_BY(m_publishMutex);

  // Taken alone, or inside m_publishMutex.
  drivora::Mutex m_mutex;
  drivora::CondVar m_wake;                   // a line to print, or stopping
  bool m_dirty GUARDED_BY(m_mutex) = false;  // a setter ran since the last new-data notice
  // The state of the latest robot change not printed yet; lines the thread
  // could not keep up with collapse into the latest.
  std::optional<HALSIM_DriverStationState> m_toPrint GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;
};

}  // namespace ostrel
