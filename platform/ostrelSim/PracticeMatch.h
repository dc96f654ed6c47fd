// PracticeMatch.h: the practice match the host runs on its own clock: autonomous, then teleoperated, then
// disabled, started and cancelled by clients through the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivora/thread_safety.h"
#include "ostrelHal/DriverStation.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace ostrel {

// Written by clients: true starts a match (ignored while one runs), anything
// else cancels the one that runs. The host writes false at Start and when a
// match ends.
inline constexpr const char* kPracticeMatchRunningKey = "/sim/practice_match/running?";
// Why a start of another kind settles on false, for the writer's ack.
inline constexpr const char* kPracticeMatchKindReason = "takes a boolean; anything else cancels the match";
// Written by the host only (clients may not write under /ostrel/).
// "idle", "autonomous" or "teleoperated".
inline constexpr const char* kPracticeMatchPhaseKey = "/ostrel/practice_match/phase";
// Seconds left in the phase, rounded up to a whole second; 0 when idle.
inline constexpr const char* kPracticeMatchTimeLeftKey = "/ostrel/practice_match/time_left";
// "" until the first match ends; then "completed", "cancelled", "emergency
// stop", "disabled" (someone else disabled the robot during the match) or
// "host stopped" (Stop ended it).
inline constexpr const char* kPracticeMatchResultKey = "/ostrel/practice_match/result";

inline constexpr double kDefaultAutonomousSeconds = 15;
inline constexpr double kDefaultTeleopSeconds = 135;
// The longest phase accepted, far below where a steady_clock duration would
// overflow.
inline constexpr double kMaxPhaseSeconds = 1e6;

struct PracticeMatchDurations {
  double autonomousSeconds = kDefaultAutonomousSeconds;
  double teleopSeconds = kDefaultTeleopSeconds;
};

// A phase length as given on the command line to `option`: a positive,
// finite number of seconds, at most kMaxPhaseSeconds, and nothing else in the
// text. On failure returns false with a message naming the option and the
// text in *error, and leaves *seconds alone.
bool ParsePhaseSeconds(const std::string& option, const std::string& text, double* seconds,
                       std::string* error);
// A length of seconds as it reads best ("15", "0.5"), for help and messages.
std::string FormatSeconds(double seconds);

// Runs one practice match at a time on the instance `inst`, on a thread of
// its own, so a match keeps time and ends with the robot disabled whether or
// not any client stays connected.
//
// It drives the robot as a client would, through the plug-in's entries under
// /sim/DS_CONTROL/mode/ with ApplyRemoteWritesThen under a peer id of its own,
// and watches it through the HAL. A phase's clock starts once the plug-in has
// handled the writes that enable the robot in that mode and the HAL shows it
// enabled so. The match ends "emergency stop" or "disabled" as soon as the
// robot is disabled by anyone else during a phase, or when a transition
// leaves it not enabled in the mode; the disable that a transition's own mode
// change causes does not count. A disable is never lost: one queued just
// before the switch to teleoperated ends the match once the switch is
// handled (a client's disable, which the server passes as urgent, goes ahead
// of the switch and drops its enable; any other is overridden by the switch
// until the match disables the robot again). When a disable and a cancel
// both come, the first decides the result. Every end writes enabled? false
// (urgent) and, once the plug-in has handled that, publishes the result,
// phase "idle", time_left 0 and running? false, in that order.
//
// Threads: Start and Stop are called from one thread (the host's main
// thread), Start once, then Stop. The running? listener runs on the
// instance's dispatcher thread, the HAL callback on whichever thread calls a
// HAL setter (the plug-in's), the `handled` callbacks on the dispatcher
// thread or inline on the match thread. All three only record what happened
// in the mailbox and wake the match thread, which alone decides, except that
// the listener puts running? back to false at once (a conditional write) for
// a start while the emergency stop is engaged and for a value of another
// kind, so the writer's
// acknowledgement, which waits for the listeners, already names the value
// the entry settled on; when no match runs it writes the result "emergency
// stop" first.
class PracticeMatch {
 public:
  // REQUIRES: both durations positive, finite and at most kMaxPhaseSeconds.
  explicit PracticeMatch(ZELTO_Inst inst, PracticeMatchDurations durations = {});
  ~PracticeMatch();  // Stop()
  PracticeMatch(const PracticeMatch&) = delete;
  PracticeMatch& operator=(const PracticeMatch&) = delete;

  // Publishes the entries (running? false, phase "idle", time_left 0, result
  // ""), then listens to running? and to the HAL and starts the thread.
  void Start();
  // Stops listening, ends a running match (the robot disabled, result
  // "host stopped", unless a cancel or a disable heard before decided it),
  // leaves running? false, joins the thread: the match's last entries are in
  // the table when it returns. Waits at most kStopGrace for the plug-in to
  // handle the disable. Idempotent.
  void Stop();

  static constexpr std::chrono::seconds kStopGrace{2};

 private:
  enum class Stage { kIdle, kStarting, kAutonomous, kSwitching, kTeleoperated, kEnding };
  enum class EndReason { kCompleted, kCancelled, kHostStopped, kRobot };

  // Which disables during the awaited writes are their own: all of them (the
  // start, whose mode change may come from any mode, and the end), or those
  // made once the HAL is out of autonomous (the switch to teleoperated; a
  // disable still in autonomous is someone else's, queued before the switch).
  enum class OwnDisables { kNone, kAll, kOutOfAutonomous };

  // What the callbacks tell the match thread. Shared with the `handled`
  // callbacks, which the table library may still run after a Stop that gave
  // up waiting, so it lives as long as the last of them.
  struct Mailbox {
    drivora::Mutex mutex;
    drivora::CondVar wake;
    bool pending GUARDED_BY(mutex) = false;  // something was recorded since the thread last looked
    bool stopping GUARDED_BY(mutex) = false;
    // Numbers the two ways a match can be ended from outside, in the order
    // they happened (both are recorded on the dispatcher thread), so that a
    // lost console's disable-then-cancel ends the match "disabled".
    uint64_t eventCount GUARDED_BY(mutex) = 0;
    // running? writes by clients, in the order the listener heard them:
    // their count, the latest value, and when anything but true was first
    // heard since the thread last took a request (0: not yet).
    uint64_t requestCount GUARDED_BY(mutex) = 0;
    std::shared_ptr<const zelto::Value> lastRequest GUARDED_BY(mutex);
    uint64_t cancelledAt GUARDED_BY(mutex) = 0;
    // HAL: a mode, enable or e-stop setter ran since the last new-data notice;
    // the mode it was last set to; when someone else first disabled the robot
    // since the start's writes were sent (0: not yet); the e-stop was engaged
    // since the thread last took a request.
    bool robotDirty GUARDED_BY(mutex) = false;
    bool halAutonomous GUARDED_BY(mutex) = false;
    bool halTest GUARDED_BY(mutex) = false;
    uint64_t disabledAt GUARDED_BY(mutex) = 0;
    bool estopSeen GUARDED_BY(mutex) = false;
    // Id of the writes the thread waits for (0: none), which disables are
    // theirs until they are handled, and the id of the last of those writes
    // the plug-in has handled.
    uint64_t awaitedWrites GUARDED_BY(mutex) = 0;
    OwnDisables ownDisables GUARDED_BY(mutex) = OwnDisables::kNone;
    uint64_t handledWrites GUARDED_BY(mutex) = 0;
    // No match runs or ends (the thread's stage is kIdle): the result of a
    // start refused under the emergency stop is the listener's to write.
    bool idle GUARDED_BY(mutex) = true;
  };

  // One look at the mailbox, taken under its lock.
  struct Look {
    bool stopping = false;
    uint64_t cancelledAt = 0;
    uint64_t disabledAt = 0;
    bool estopSeen = false;
    bool handled = false;                         // the awaited writes were handled
    std::shared_ptr<const zelto::Value> request;  // idle only: a new request

    // A client cancelled before anyone else disabled the robot.
    bool CancelledFirst() const { return cancelledAt != 0 && (disabledAt == 0 || cancelledAt < disabledAt); }
  };

  static void OnHalCall(void* param, const HALSIM_DriverStationEvent* event);
  void Run();
  Look TakeLook();
  // One step of the match from what the thread saw; false once it may exit.
  bool Advance(const Look& look, std::chrono::steady_clock::time_point now);
  void HandleRequest(const std::shared_ptr<const zelto::Value>& request);
  // `handled` may run inside, on this thread, and takes the mailbox's lock.
  void Transition(Stage next, OwnDisables own, const std::vector<zelto::RemoteWrite>& writes)
      EXCLUDES(m_mailbox->mutex);
  void BeginEnd(EndReason reason);
  void Finish(const Look& look);
  void EnterPhase(Stage phase, std::chrono::steady_clock::time_point now);
  void PublishTimeLeft(std::chrono::steady_clock::time_point now, bool always);
  void PublishIdle(const char* result);
  std::optional<std::chrono::steady_clock::time_point> NextDeadline() const;

  const ZELTO_Inst m_inst;
  const zelto::PeerId m_peer;
  const std::chrono::steady_clock::duration m_autonomous;
  const std::chrono::steady_clock::duration m_teleop;
  const ZELTO_Entry m_running;
  const ZELTO_Entry m_phase;
  const ZELTO_Entry m_timeLeft;
  const ZELTO_Entry m_result;
  const std::shared_ptr<Mailbox> m_mailbox;

  // Touched only by the thread that calls Start and Stop.
  bool m_started = false;
  bool m_stopped = false;
  ZELTO_EntryListener m_listener = 0;
  int32_t m_halCallback = 0;
  std::thread m_thread;

  // The match thread's own state: written by Start before the thread starts,
  // then only by the match thread until Stop has joined it.
  Stage m_stage = Stage::kIdle;
  EndReason m_endReason = EndReason::kCompleted;
  uint64_t m_requestsTaken = 0;  // requestCount when the thread last took a request
  uint64_t m_lastWritesId = 0;
  std::chrono::steady_clock::time_point m_phaseEnd;
  int64_t m_secondsShown = 0;                                       // the time_left last published
  std::optional<std::chrono::steady_clock::time_point> m_giveUpAt;  // set once Stop asked
};

}  // namespace ostrel
