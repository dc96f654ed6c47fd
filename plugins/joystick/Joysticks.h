// Joysticks.h: the driver's joysticks, carried from a zelto control table
// into the simulation HAL.
//
// Joysticks publishes, for each joystick N of 0 to 5, the sub-table
// "/sim/joystick/N" in the default zelto instance, with the parts axes
// (double[], each -1 to 1), buttons (boolean[], true when pressed), povs
// (double[], each hat a whole angle 0 to 359, or -1 for none) and name
// (string, cleaned as the server cleans a hello's name), all empty at first
// (nothing connected). Every change another client makes is limited as the
// HAL limits it (drivora/JoystickTable.h holds the keys, the limits and their
// reasons), the limited value is written back when it differs (and a value
// of another kind is answered with the value held), and the HAL is told.
//
// The neutral rule: while the robot is disabled or its emergency stop is
// engaged, every joystick reads neutral in the HAL (axes 0, buttons released,
// hats none; the counts and the name follow the table). Whenever the robot
// becomes disabled or stopped, all joysticks are set neutral at once; once it
// is enabled again, a part (axes, buttons or hats) stays neutral until a
// client writes it afresh. A console that goes while holding control disables
// the robot (docs/protocol.md, "Consoles"), so its sticks read neutral too.
// Unloading the plug-in leaves every joystick neutral.
//
// Threads: Initialize runs on the host's thread; the listeners on the table
// library's dispatcher thread; the driver-station callback on whichever
// thread calls the HAL's enable or emergency-stop setter. m_mutex orders the
// three, and is held across the HAL joystick setters so that no input can
// land in the HAL after the neutral of a disable it raced with. Lock order:
// a driver-station setter's caller (the driver-station plug-in holds its own
// lock) -> m_mutex -> the HAL's joystick lock. No HAL joystick callback may
// call into this plug-in. The destructor removes the listeners and the
// callback (each removal waits for a call in progress), then sets every
// joystick neutral, so no code of the plug-in runs once it is gone.
//
// Failures: a listener lets nothing escape to the library's thread, and tells
// stderr of its first failure (drivora/Failures.h). Initialize throws what it
// could not do, after undoing it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivora/JoystickTable.h"
#include "drivora/thread_safety.h"
#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "zelto/zelto.h"

class Joysticks {
 public:
  using Part = joystick::Part;
  using enum joystick::Part;

  Joysticks() = default;
  ~Joysticks();
  Joysticks(const Joysticks&) = delete;
  Joysticks& operator=(const Joysticks&) = delete;

  // How the plug-in names itself on the console and on stderr.
  static constexpr const char* kPluginName = "Joysticks";

  // Publishes the tables, registers the listeners and the driver-station
  // callback; called by the entry point on the host's thread. Once it has
  // succeeded, later calls do nothing. When it fails (std::bad_alloc from the
  // table library) it undoes what the destructor would and rethrows: no
  // listener and no callback is left, every joystick reads neutral, the
  // entries it published stay, and a later call starts afresh.
  void Initialize();

  // The value a part settles on for what a client wrote (joystick::Limit).
  static std::shared_ptr<zelto::Value> Limit(Part part, const zelto::Value& written) {
    return joystick::Limit(part, written);
  }

 private:
  // Registers the driver-station callback, publishes the tables and
  // registers their listeners.
  void Start() EXCLUDES(m_mutex);
  // Removes the listeners and the callback (each removal waits for a call in
  // progress), then sets every joystick neutral.
  void Stop() EXCLUDES(m_mutex);
  static void OnDriverStation(void* param, const HALSIM_DriverStationEvent* event);
  // Writes corrections back with m_mutex released.
  void OnPart(int32_t joystick, Part part, const zelto::EntryNotification& event) EXCLUDES(m_mutex);
  // Tells the HAL one part of a joystick: as held when the robot may move,
  // else neutral with the held count.
  void PushLocked(int32_t joystick, Part part) REQUIRES(m_mutex);

  // Set by Initialize, then constant.
  ZELTO_Inst m_inst = 0;
  std::array<std::array<ZELTO_Entry, kPartCount>, HALSIM_JOYSTICK_COUNT> m_entries{};
  std::vector<ZELTO_EntryListener> m_listeners;
  int32_t m_callbackUid = 0;  // 0 while none is registered

  drivora::Mutex m_mutex;
  // The limited value of each part the plug-in last took (never null after
  // Initialize), and whether the robot may move: enabled and not stopped, as
  // the HAL held it at the last enable or stop call.
  std::array<std::array<std::shared_ptr<const zelto::Value>, kPartCount>, HALSIM_JOYSTICK_COUNT> m_held
      GUARDED_BY(m_mutex);
  bool m_mayMove GUARDED_BY(m_mutex) = false;

  // Written by Initialize on the host's thread, read by the destructor.
  std::atomic<bool> m_initialized{false};
};
