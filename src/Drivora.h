// Drivora.h: the simulated driver station, driven through a zelto control table.
//
// Drivora publishes the table "/sim/DS_CONTROL" (sub-tables "mode" and
// "alliance") in the default zelto instance, validates every change that
// another client makes to it, writes corrections back and pushes the state
// into the simulation HAL. A tick thread advances the match time and
// announces new driver-station data at the table's tick rate.
//
// Threads: Initialize runs on the host's thread. The listeners run on the
// table library's dispatcher thread, one at a time; LoopFunc runs on the tick
// thread. The destructor removes the listeners and stops and joins the tick
// thread, so no code of the plug-in runs once the instance is gone.
//
// The table's keys, defaults, ranges and what a written value means are in
// drivora/ControlTable.h. Each correction names its reason from there, and
// the writer's ack carries it. A method named Do... pushes state into the HAL.
//
// Failures: a listener lets nothing escape to the library's thread, and tells
// stderr of its first failure (drivora/Failures.h). Initialize throws what it
// could not do, after undoing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "drivora/ControlTable.h"
#include "drivora/thread_safety.h"
#include "zelto/zelto.h"

enum Drivora_Mode : int32_t {
  Drivora_Teleop = 0,
  Drivora_Auto = 1,
  Drivora_Test = 2,
};

class Drivora {
 public:
  Drivora() = default;
  ~Drivora();
  Drivora(const Drivora&) = delete;
  Drivora& operator=(const Drivora&) = delete;

  // How the plug-in names itself on the console and on stderr.
  static constexpr const char* kPluginName = "DriverStationZelto";

  // Publishes the control table, registers its listeners and starts the tick
  // thread; called by the entry point on the host's thread. Once it has
  // succeeded, later calls do nothing. When it fails (std::bad_alloc from the
  // table library, the std::system_error of thread creation) it removes the
  // listeners it registered and rethrows: no thread and no listener is left,
  // only the entries it published, and a later call starts afresh.
  void Initialize();

 private:
  // Hands pending table changes to the library to send. The library sends
  // every change as soon as it can, so this marks the end of a step of
  // writes rather than holds any back. Called on the host's thread by
  // Initialize and on the dispatcher thread by the listeners.
  void Flush();

  // The notified write that the rewrite of its entry corrects, and why (a
  // text of control::reason); the ack of that write tells the reason.
  // No member initialisers: `= {}` below, inside the class, needs none.
  struct Correction {
    const zelto::EntryNotification* event;  // null: nothing to correct
    const char* reason;                     // null: not a correction
  };

  // A mode button changed: a press of another mode selects it and disables
  // the robot; then the mode entries are rewritten from the state. Called on
  // the dispatcher thread by the mode buttons' listener.
  void HandleModePress(Drivora_Mode mode, bool pressed, Correction correction = {}) EXCLUDES(m_stateMutex);
  // Pushes mode, enable and emergency stop into the HAL and records the
  // enable in m_lastEnabled; the match time is reset by the enable listener.
  // Called on the dispatcher thread by the enable, emergency-stop and
  // mode-button listeners, each within the locked step that changed the
  // state, so no other change comes between a change and its push.
  void DoModeUpdate() REQUIRES(m_stateMutex);
  // Rewrites the three mode buttons and the enable entry from the state and
  // calls Flush; the entry of `correction` is rewritten as its correction.
  // Called on the dispatcher thread by the same three listeners.
  void UpdateModeButtons(Correction correction = {});
  // Tells the HAL the alliance station id of m_station and m_isRed. Called on
  // the dispatcher thread by the station and colour listeners.
  void DoAllianceUpdate();
  // The tick loop, run on the tick thread; returns once m_running is false.
  void LoopFunc() EXCLUDES(m_loopMutex);

  void OnModeButton(Drivora_Mode mode, const zelto::EntryNotification& event) EXCLUDES(m_stateMutex);
  void OnEnabled(const zelto::EntryNotification& event) EXCLUDES(m_stateMutex);
  void OnEStop(const zelto::EntryNotification& event) EXCLUDES(m_stateMutex);
  void OnStation(const zelto::EntryNotification& event);
  void OnRed(const zelto::EntryNotification& event);
  void OnTimingHz(const zelto::EntryNotification& event);
  // The rule of the station and rate entries: a usable number is limited to
  // the entry's range, and the limited value written back when it differs;
  // anything else is refused and the held value written back. Returns
  // whether `held` took the value.
  bool TakeLimitedNumber(const zelto::EntryNotification& event, std::atomic<double>& held,
                         const control::NumberEntry& entry);
  // Writes a corrected value of the notified entry, naming why, and
  // flushes, unless a client has written the entry again since (its newer
  // value comes next). The check and the write are one step of the table
  // library, so no write can land between them.
  void WriteBack(const zelto::EntryNotification& event, std::shared_ptr<zelto::Value> value,
                 std::string_view reason);
  // Publishes the tables with their defaults and registers the listeners.
  void Publish();
  // Registers body as the listener of the entry `key` of `table`, reporting
  // its failures.
  void Listen(const std::shared_ptr<Zelto>& table, const char* key, zelto::EntryListenerCallback body);
  void RemoveListeners();
  void TickThreadBody() EXCLUDES(m_loopMutex);
  void StopTicking() EXCLUDES(m_loopMutex);

  // Set by Initialize, then constant.
  std::shared_ptr<Zelto> m_controlTable;
  std::shared_ptr<Zelto> m_modeTable;
  std::shared_ptr<Zelto> m_allianceTable;
  // Changed only with m_stateMutex held; atomic because they are also read
  // without it (mode buttons, tick thread).
  std::atomic<Drivora_Mode> m_mode{Drivora_Teleop};
  std::atomic<bool> m_enabled{control::kEnabled.byDefault};
  // The enable last pushed into the HAL: a true over false is an enabling,
  // which resets m_matchTime.
  bool m_lastEnabled GUARDED_BY(m_stateMutex) = false;
  bool m_estop GUARDED_BY(m_stateMutex) = control::kEStop.byDefault;
  // Atomic; stored by the alliance and rate listeners without a lock.
  std::atomic<bool> m_isRed{control::kRed.byDefault};
  // The tick loop runs while true. Stored with m_loopMutex held, so that the
  // tick thread's start cannot undo a stop; atomic, as the loop reads it
  // without the lock.
  std::atomic<bool> m_running{false};
  // Milliseconds of nominal ticking since the last enabling; reset before
  // m_enabled turns true, so no tick adds to the previous run's total.
  std::atomic<double> m_matchTime{0.0};
  std::atomic<double> m_timingHz{control::kTimingHz.byDefault};  // within its range
  std::atomic<double> m_station{control::kStation.byDefault};    // within its range
  std::thread m_loopThread;                                      // joined by the destructor
  drivora::Mutex m_stateMutex;

  // Teardown. m_loopWake wakes the tick thread's sleep when the loop is
  // stopped (and only then).
  drivora::Mutex m_loopMutex;
  drivora::CondVar m_loopWake;
  bool m_stopRequested GUARDED_BY(m_loopMutex) = false;
  // Written by Initialize on the host's thread, read by the destructor.
  std::atomic<bool> m_initialized{false};
  std::vector<ZELTO_EntryListener> m_listeners;  // the host's thread only
};
