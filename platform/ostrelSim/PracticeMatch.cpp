// PracticeMatch.cpp: the match thread, its clock, and the callbacks that feed it.
#include "PracticeMatch.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "drivora/ControlTable.h"

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAutoKey = control::kAuto.key;
constexpr const char* kTeleopKey = control::kTeleop.key;
constexpr const char* kEnabledKey = control::kEnabled.key;

constexpr const char* kIdle = "idle";
constexpr const char* kAutonomous = "autonomous";
constexpr const char* kTeleoperated = "teleoperated";

constexpr int64_t kNanosPerSecond = 1'000'000'000;

zelto::RemoteWrite BooleanWrite(const char* key, bool v) { return {key, zelto::Value::MakeBoolean(v)}; }

Clock::duration ToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Whole seconds, rounded up, in `left` (which is positive).
int64_t CeilSeconds(Clock::duration left) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return (ns + kNanosPerSecond - 1) / kNanosPerSecond;
}

// What the robot has to be in a phase: enabled in that mode, not stopped.
// Read from the HAL, one getter at a time: a mode update in progress can show
// half done, which never passes for the state a phase needs, and the reason
// a match ends is only told after the plug-in has handled the final disable.
bool RobotEnabledIn(bool autonomous) {
  return HALSIM_GetDriverStationEnabled() && !HALSIM_GetDriverStationEStop() &&
         HALSIM_GetDriverStationAutonomous() == (autonomous ? 1 : 0) && !HALSIM_GetDriverStationTest();
}

}  // namespace

bool ParsePhaseSeconds(const std::string& option, const std::string& text, double* seconds,
                       std::string* error) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v) || v <= 0 ||
      v > kMaxPhaseSeconds) {
    *error = option + " expects a positive number of seconds, at most " + FormatSeconds(kMaxPhaseSeconds) +
             ", got '" + text + "'";
    return false;
  }
  *seconds = v;
  return true;
}

std::string FormatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", seconds);
  return buf;
}

PracticeMatch::PracticeMatch(ZELTO_Inst inst, PracticeMatchDurations durations)
    : m_inst(inst),
      m_peer(zelto::NewPeerId()),
      m_autonomous(ToDuration(durations.autonomousSeconds)),
      m_teleop(ToDuration(durations.teleopSeconds)),
      m_running(zelto::GetEntry(inst, kPracticeMatchRunningKey)),
      m_phase(zelto::GetEntry(inst, kPracticeMatchPhaseKey)),
      m_timeLeft(zelto::GetEntry(inst, kPracticeMatchTimeLeftKey)),
      m_result(zelto::GetEntry(inst, kPracticeMatchResultKey)),
      m_mailbox(std::make_shared<Mailbox>()) {}

PracticeMatch::~PracticeMatch() { Stop(); }

void PracticeMatch::Start() {
  if (m_started) return;
  m_started = true;
  zelto::SetEntryTypeValue(m_result, zelto::Value::MakeString(""));
  PublishIdle(nullptr);

  // Like every callback, the listener reaches only the mailbox, with two
  // exceptions, both put back to false at once: a start while the emergency
  // stop is engaged, and a value of another kind (a cancel, as a false
  // would be). The server answers a write once the listeners it woke have
  // run, so the writer learns of the correction in that answer; the match
  // thread decides the rest. (During a match the stop has ended it already,
  // and its end has written false or is about to.) As at every end, the
  // result goes ahead of running?: a client that takes the first false after
  // its start as the end reads why in the same update or an earlier one. A
  // cancel of another kind needs no result first: the client's own false
  // would read the same.
  std::shared_ptr<Mailbox> mailbox = m_mailbox;
  m_listener = zelto::AddEntryListener(
      m_running,
      [mailbox, running = m_running, result = m_result](const zelto::EntryNotification& event) {
        if (!event.value->IsBoolean()) {
          zelto::SetEntryTypeValueIf(running, event.value, zelto::Value::MakeBoolean(false),
                                     kPracticeMatchKindReason);
        } else if (control::IsBooleanTrue(*event.value) && HALSIM_GetDriverStationEStop()) {
          bool idle;
          {
            drivora::MutexLock lock(mailbox->mutex);
            idle = mailbox->idle;
          }
          // Not when a client has written the entry again since: that write is heard next.
          if (idle && zelto::GetEntryValue(running) == event.value)
            zelto::SetEntryTypeValue(result, zelto::Value::MakeString("emergency stop"));
          zelto::SetEntryTypeValueIf(running, event.value, zelto::Value::MakeBoolean(false),
                                     control::reason::kEStopEngaged);
        }
        {
          drivora::MutexLock lock(mailbox->mutex);
          ++mailbox->requestCount;
          mailbox->lastRequest = event.value;
          if (!control::IsBooleanTrue(*event.value) && mailbox->cancelledAt == 0)
            mailbox->cancelledAt = ++mailbox->eventCount;
          mailbox->pending = true;
        }
        mailbox->wake.NotifyOne();
      },
      ZELTO_NOTIFY_UPDATE);
  {
    drivora::MutexLock lock(m_mailbox->mutex);
    m_mailbox->halAutonomous = HALSIM_GetDriverStationAutonomous();
    m_mailbox->halTest = HALSIM_GetDriverStationTest();
  }
  m_halCallback = HALSIM_RegisterDriverStationCallback(&PracticeMatch::OnHalCall, m_mailbox.get());
  m_thread = std::thread([this] { Run(); });
}

void PracticeMatch::Stop() {
  if (!m_started || m_stopped) return;
  m_stopped = true;
  // No request or HAL notice reaches the thread once these return; the
  // `handled` of writes already sent still does, and the thread waits for it.
  zelto::RemoveEntryListener(m_listener);
  HALSIM_CancelDriverStationCallback(m_halCallback);
  {
    drivora::MutexLock lock(m_mailbox->mutex);
    m_mailbox->stopping = true;
    m_mailbox->pending = true;
  }
  m_mailbox->wake.NotifyOne();
  m_thread.join();
}

void PracticeMatch::OnHalCall(void* param, const HALSIM_DriverStationEvent* event) {
  // The plug-in makes every mode update as a run of setters closed by a
  // new-data notice, so the thread is woken once per update, after it, and
  // only while a match runs or ends. The tick's notices wake nobody while
  // nothing changed.
  auto* mailbox = static_cast<Mailbox*>(param);
  {
    drivora::MutexLock lock(mailbox->mutex);
    switch (event->call) {
      case HALSIM_DS_ENABLED:
        // The plug-in sets the mode before the enable in every update, so
        // the mode recorded here is the one this disable happens in.
        if (event->intValue == 0) {
          const bool own = mailbox->ownDisables == OwnDisables::kAll ||
                           (mailbox->ownDisables == OwnDisables::kOutOfAutonomous &&
                            !mailbox->halAutonomous && !mailbox->halTest);
          if (!own && mailbox->disabledAt == 0) mailbox->disabledAt = ++mailbox->eventCount;
        }
        mailbox->robotDirty = true;
        return;
      case HALSIM_DS_ESTOP:
        if (event->intValue != 0) mailbox->estopSeen = true;
        mailbox->robotDirty = true;
        return;
      case HALSIM_DS_AUTONOMOUS:
        mailbox->halAutonomous = event->intValue != 0;
        mailbox->robotDirty = true;
        return;
      case HALSIM_DS_TEST:
        mailbox->halTest = event->intValue != 0;
        mailbox->robotDirty = true;
        return;
      case HALSIM_DS_NEW_DATA:
        if (!mailbox->robotDirty) return;
        mailbox->robotDirty = false;
        // With no match, what the robot does decides nothing: a client's
        // enable wakes nobody here.
        if (mailbox->idle) return;
        mailbox->pending = true;
        break;
      default:
        return;
    }
  }
  mailbox->wake.NotifyOne();
}

void PracticeMatch::Run() {
  for (;;) {
    const Look look = TakeLook();
    if (!Advance(look, Clock::now())) return;
  }
}

PracticeMatch::Look PracticeMatch::TakeLook() {
  const std::optional<Clock::time_point> deadline = NextDeadline();
  Mailbox& mailbox = *m_mailbox;
  drivora::MutexLock lock(mailbox.mutex);
  while (!mailbox.pending) {
    if (!deadline) {
      mailbox.wake.Wait(mailbox.mutex);
    } else if (!mailbox.wake.WaitUntil(mailbox.mutex, *deadline)) {
      break;
    }
  }
  mailbox.pending = false;
  Look look;
  look.stopping = mailbox.stopping;
  look.cancelledAt = mailbox.cancelledAt;
  look.disabledAt = mailbox.disabledAt;
  look.estopSeen = mailbox.estopSeen;
  look.handled = mailbox.awaitedWrites != 0 && mailbox.handledWrites == mailbox.awaitedWrites;
  if (m_stage == Stage::kIdle && mailbox.requestCount != m_requestsTaken) {
    // Only what clients write from here on can cancel the match this request
    // may start, and only an e-stop from here on counts against it.
    m_requestsTaken = mailbox.requestCount;
    look.request = mailbox.lastRequest;
    mailbox.cancelledAt = 0;
    mailbox.estopSeen = false;
  }
  return look;
}

std::optional<Clock::time_point> PracticeMatch::NextDeadline() const {
  if (m_stage == Stage::kAutonomous || m_stage == Stage::kTeleoperated) {
    // The next whole-second boundary; the last one is the end of the phase.
    return m_phaseEnd - std::chrono::seconds(m_secondsShown > 0 ? m_secondsShown - 1 : 0);
  }
  if (m_stage == Stage::kEnding) return m_giveUpAt;
  return std::nullopt;
}

bool PracticeMatch::Advance(const Look& look, Clock::time_point now) {
  if (look.stopping && !m_giveUpAt) m_giveUpAt = now + kStopGrace;
  switch (m_stage) {
    case Stage::kIdle:
      if (look.stopping) {
        // A start heard too late to act on must not stay shown as a match.
        auto shown = zelto::GetEntryValue(m_running);
        if (!shown || !shown->IsBoolean() || shown->GetBoolean())
          zelto::SetEntryTypeValue(m_running, zelto::Value::MakeBoolean(false));
        return false;
      }
      if (look.request) HandleRequest(look.request);
      return true;

    case Stage::kStarting:
    case Stage::kSwitching:
      if (look.CancelledFirst() || look.stopping) {
        // The disable queues behind the transition's writes, so it is
        // handled after them.
        BeginEnd(look.CancelledFirst() ? EndReason::kCancelled : EndReason::kHostStopped);
      } else if (look.handled) {
        // A disable recorded by now is someone else's, made before the
        // writes (the switch) or after them.
        const bool autonomous = m_stage == Stage::kStarting;
        if (look.disabledAt == 0 && RobotEnabledIn(autonomous)) {
          EnterPhase(autonomous ? Stage::kAutonomous : Stage::kTeleoperated, now);
        } else {
          BeginEnd(EndReason::kRobot);
        }
      }
      return true;

    case Stage::kAutonomous:
    case Stage::kTeleoperated: {
      const bool autonomous = m_stage == Stage::kAutonomous;
      if (look.CancelledFirst()) {
        BeginEnd(EndReason::kCancelled);
      } else if (look.disabledAt != 0 || !RobotEnabledIn(autonomous)) {
        BeginEnd(EndReason::kRobot);
      } else if (look.stopping) {
        BeginEnd(EndReason::kHostStopped);
      } else if (now >= m_phaseEnd) {
        if (autonomous) {
          Transition(Stage::kSwitching, OwnDisables::kOutOfAutonomous,
                     {BooleanWrite(kTeleopKey, true), BooleanWrite(kEnabledKey, true)});
        } else {
          BeginEnd(EndReason::kCompleted);
        }
      } else {
        PublishTimeLeft(now, false);
      }
      return true;
    }

    case Stage::kEnding:
      if (look.handled || (m_giveUpAt && now >= *m_giveUpAt)) {
        Finish(look);
        return !look.stopping;
      }
      return true;
  }
  return true;
}

void PracticeMatch::HandleRequest(const std::shared_ptr<const zelto::Value>& request) {
  // Nothing to cancel (the listener has put a value of another kind back to
  // false).
  if (!control::IsBooleanTrue(*request)) return;
  const auto shown = zelto::GetEntryValue(m_running);
  if (HALSIM_GetDriverStationEStop()) {
    // The listener has already put the entry back to false, unless a client
    // wrote another start since (that one is heard next).
    if (shown == request || !control::IsBooleanTrue(*shown)) PublishIdle("emergency stop");
    return;
  }
  // The entry no longer holds this start when the false that ended the last
  // match overwrote it (a start during a match is ignored), or when a client
  // wrote again since (that write is heard next).
  if (shown != request) return;
  // The plug-in selects autonomous, which disables, then enables.
  Transition(Stage::kStarting, OwnDisables::kAll,
             {BooleanWrite(kAutoKey, true), BooleanWrite(kEnabledKey, true)});
}

void PracticeMatch::Transition(Stage next, OwnDisables own, const std::vector<zelto::RemoteWrite>& writes) {
  const uint64_t id = ++m_lastWritesId;
  {
    drivora::MutexLock lock(m_mailbox->mutex);
    m_mailbox->awaitedWrites = id;
    m_mailbox->ownDisables = own;
    // Before the start the robot is anyone's to disable.
    if (next == Stage::kStarting) {
      m_mailbox->disabledAt = 0;
      m_mailbox->idle = false;
    }
  }
  m_stage = next;
  // The final disable is urgent, as a client's disable is to the server: it
  // goes ahead of queued writes, and a queued enable (this match's own start
  // or switch among them) no longer reaches the plug-in after it.
  const bool urgent = next == Stage::kEnding;
  // `handled` may run right here, on this thread, so the mailbox lock is not
  // held across the call.
  std::shared_ptr<Mailbox> mailbox = m_mailbox;
  auto handled = [mailbox, id] {
    {
      drivora::MutexLock lock(mailbox->mutex);
      if (mailbox->awaitedWrites != id) return;
      mailbox->handledWrites = id;
      // The writes' own disables are over: every disable from here on is
      // someone else's.
      mailbox->ownDisables = OwnDisables::kNone;
      mailbox->pending = true;
    }
    mailbox->wake.NotifyOne();
  };
  zelto::ApplyRemoteWritesThen(m_inst, m_peer, writes, std::move(handled), urgent);
}

void PracticeMatch::BeginEnd(EndReason reason) {
  m_endReason = reason;
  Transition(Stage::kEnding, OwnDisables::kAll, {BooleanWrite(kEnabledKey, false)});
}

void PracticeMatch::Finish(const Look& look) {
  const char* result = "completed";
  switch (m_endReason) {
    case EndReason::kCompleted:
      break;
    case EndReason::kCancelled:
      result = "cancelled";
      break;
    case EndReason::kHostStopped:
      result = "host stopped";
      break;
    case EndReason::kRobot:
      // Told once the plug-in has handled the final disable: the dispatcher
      // runs one listener at a time, so the update that disabled the robot,
      // an e-stop's with its e-stop setter after the disable, has finished.
      result = look.estopSeen || HALSIM_GetDriverStationEStop() ? "emergency stop" : "disabled";
      break;
  }
  PublishIdle(result);
  m_stage = Stage::kIdle;
  drivora::MutexLock lock(m_mailbox->mutex);
  m_mailbox->idle = true;
  m_mailbox->awaitedWrites = 0;
  // Starts heard during the match were ignored; the false just written
  // stands for them.
  m_requestsTaken = m_mailbox->requestCount;
}

void PracticeMatch::EnterPhase(Stage phase, Clock::time_point now) {
  m_stage = phase;
  m_phaseEnd = now + (phase == Stage::kAutonomous ? m_autonomous : m_teleop);
  zelto::SetEntryTypeValue(
      m_phase, zelto::Value::MakeString(phase == Stage::kAutonomous ? kAutonomous : kTeleoperated));
  PublishTimeLeft(now, true);
}

void PracticeMatch::PublishTimeLeft(Clock::time_point now, bool always) {
  const int64_t seconds = now < m_phaseEnd ? CeilSeconds(m_phaseEnd - now) : 0;
  if (!always && seconds == m_secondsShown) return;
  m_secondsShown = seconds;
  zelto::SetEntryTypeValue(m_timeLeft, zelto::Value::MakeDouble(static_cast<double>(seconds)));
}

void PracticeMatch::PublishIdle(const char* result) {
  // running? goes last: whoever waits for it sees the rest in place.
  if (result) zelto::SetEntryTypeValue(m_result, zelto::Value::MakeString(result));
  zelto::SetEntryTypeValue(m_phase, zelto::Value::MakeString(kIdle));
  zelto::SetEntryTypeValue(m_timeLeft, zelto::Value::MakeDouble(0));
  m_secondsShown = 0;
  zelto::SetEntryTypeValue(m_running, zelto::Value::MakeBoolean(false));
}

}  // namespace ostrel
