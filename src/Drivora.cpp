// Drivora.cpp: the control table, its listeners, the mode state machine and
// the tick loop.
//
// Lock discipline: m_stateMutex serialises every change of m_mode, m_enabled,
// m_lastEnabled and m_estop together with the DoModeUpdate that follows it.
// The enable and emergency-stop listeners hold it across their HAL calls,
// table writes and flush; a mode button holds it only around the change, and
// rewrites the table after releasing it. Nothing takes it twice: the table
// library never calls a listener from inside a call made into it.
// The enable listener resets m_matchTime under it too, before it stores a
// rising m_enabled: the tick thread reads both without the lock.
#include "Drivora.h"

#include <chrono>
#include <string>

#include "drivora/Failures.h"
#include "ostrelHal/DriverStation.h"

namespace {

// Notification mask: changes of the entry's value made by other clients.
constexpr unsigned kRemoteChanges = ZELTO_NOTIFY_UPDATE;

// The table holds entries by their name within it; the keys are full.
std::string NameIn(const char* key) { return std::string(control::EntryName(key)); }

void Write(const std::shared_ptr<Zelto>& table, const char* key, std::shared_ptr<zelto::Value> value) {
  zelto::SetEntryTypeValue(table->GetEntry(NameIn(key)).GetHandle(), std::move(value));
}

void WriteBoolean(const std::shared_ptr<Zelto>& table, const char* key, bool v) {
  Write(table, key, zelto::Value::MakeBoolean(v));
}

void WriteDefault(const std::shared_ptr<Zelto>& table, const control::BooleanEntry& entry) {
  WriteBoolean(table, entry.key, entry.byDefault);
}

void WriteDefault(const std::shared_ptr<Zelto>& table, const control::NumberEntry& entry) {
  Write(table, entry.key, zelto::Value::MakeDouble(entry.byDefault));
}

static_assert(control::kTeleop.byDefault && !control::kAuto.byDefault && !control::kTest.byDefault,
              "m_mode starts as Drivora_Teleop");

// Writes a correction of the notified entry only while the entry still holds
// the value this notification brought, checked and written as one step. When
// a client has written the entry again since, its newer value is already on
// its way to the listener; a correction written now would overwrite it in the
// table while the plug-in goes on to hold the newer value. `reason` goes to
// the writer's ack. Returns whether it wrote.
bool CorrectIfCurrent(const zelto::EntryNotification& event, std::shared_ptr<zelto::Value> value,
                      std::string_view reason) {
  return zelto::SetEntryTypeValueIf(event.entry, event.value, std::move(value), reason);
}

}  // namespace

Drivora::~Drivora() {
  if (!m_initialized.load()) return;
  // Listeners first (each removal waits for a callback in progress), so no
  // notification reaches the instance while it is torn down.
  RemoveListeners();
  StopTicking();
}

void Drivora::RemoveListeners() {
  for (ZELTO_EntryListener listener : m_listeners) zelto::RemoveEntryListener(listener);
  m_listeners.clear();
}

void Drivora::StopTicking() {
  {
    drivora::MutexLock lock(m_loopMutex);
    m_stopRequested = true;
    m_running.store(false);
  }
  m_loopWake.NotifyAll();
  if (m_loopThread.joinable()) m_loopThread.join();
}

void Drivora::Initialize() {
  if (m_initialized.exchange(true)) return;
  try {
    Publish();
    m_loopThread = std::thread([this] { TickThreadBody(); });
  } catch (...) {
    // The host unloads a plug-in whose start failed, so nothing of it may go
    // on running. The thread is started last: when it is running, nothing
    // can fail any more.
    RemoveListeners();
    m_initialized.store(false);
    throw;
  }
}

void Drivora::Publish() {
  using namespace control;
  ZeltoInstance instance(zelto::GetDefaultInstance());
  m_controlTable = instance.GetTable(kRootTable)->GetSubTable(kControlTable);
  WriteDefault(m_controlTable, kTimingHz);
  Listen(m_controlTable, kTimingHz.key, [this](const auto& e) { OnTimingHz(e); });

  m_modeTable = m_controlTable->GetSubTable(kModeTable);
  for (const BooleanEntry& entry : {kTeleop, kAuto, kTest, kEnabled, kEStop})
    WriteDefault(m_modeTable, entry);
  Listen(m_modeTable, kTeleop.key, [this](const auto& e) { OnModeButton(Drivora_Teleop, e); });
  Listen(m_modeTable, kAuto.key, [this](const auto& e) { OnModeButton(Drivora_Auto, e); });
  Listen(m_modeTable, kTest.key, [this](const auto& e) { OnModeButton(Drivora_Test, e); });
  Listen(m_modeTable, kEnabled.key, [this](const auto& e) { OnEnabled(e); });
  Listen(m_modeTable, kEStop.key, [this](const auto& e) { OnEStop(e); });

  m_allianceTable = m_controlTable->GetSubTable(kAllianceTable);
  WriteDefault(m_allianceTable, kStation);
  WriteDefault(m_allianceTable, kRed);
  Listen(m_allianceTable, kStation.key, [this](const auto& e) { OnStation(e); });
  Listen(m_allianceTable, kRed.key, [this](const auto& e) { OnRed(e); });

  Flush();
}

void Drivora::Listen(const std::shared_ptr<Zelto>& table, const char* key,
                     zelto::EntryListenerCallback body) {
  // The callable holds only the instance pointer (and the mode of a button).
  // Room first: a listener registered but not recorded would outlive a
  // failed start.
  m_listeners.reserve(m_listeners.size() + 1);
  ZeltoEntry entry = table->GetEntry(NameIn(key));
  m_listeners.push_back(zelto::AddEntryListener(
      entry.GetHandle(), drivora::ReportingFailures(kPluginName, std::move(body)), kRemoteChanges));
}

void Drivora::Flush() { zelto::Flush(m_controlTable->GetInstance().GetHandle()); }

void Drivora::WriteBack(const zelto::EntryNotification& event, std::shared_ptr<zelto::Value> value,
                        std::string_view reason) {
  if (CorrectIfCurrent(event, std::move(value), reason)) Flush();
}

void Drivora::OnModeButton(Drivora_Mode mode, const zelto::EntryNotification& event) {
  const bool pressed = control::Presses(*event.value);
  // Only the listeners change the mode, so it stays as read here.
  const char* reason = !event.value->IsBoolean()           ? control::reason::kModeKind
                       : !pressed && mode == m_mode.load() ? control::reason::kModeKept
                                                           : nullptr;
  HandleModePress(mode, pressed, {&event, reason});
}

void Drivora::HandleModePress(Drivora_Mode mode, bool pressed, Correction correction) {
  if (pressed && mode != m_mode.load()) {
    drivora::MutexLock lock(m_stateMutex);
    m_mode.store(mode);
    m_enabled.store(false);
    DoModeUpdate();
  }
  UpdateModeButtons(correction);
}

void Drivora::OnEnabled(const zelto::EntryNotification& event) {
  drivora::MutexLock lock(m_stateMutex);
  const bool enabled = !m_estop && control::Enables(*event.value);
  // Each enabling counts the match time from zero. The tick thread reads the
  // flag without the lock and adds to the match time at once, so the reset
  // must be visible before the flag is: a later reset would either send the
  // previous run's total or count the first period twice.
  if (enabled && !m_lastEnabled) m_matchTime.store(0.0);
  m_enabled.store(enabled);
  DoModeUpdate();
  const char* reason = !event.value->IsBoolean()                    ? control::reason::kEnableKind
                       : control::Enables(*event.value) && !enabled ? control::reason::kEStopEngaged
                                                                    : nullptr;
  UpdateModeButtons({&event, reason});
}

void Drivora::OnEStop(const zelto::EntryNotification& event) {
  drivora::MutexLock lock(m_stateMutex);
  // A value of another kind engages the stop, and the entry is rewritten so
  // the table shows what is held.
  m_estop = control::EngagesEStop(*event.value);
  if (m_estop) m_enabled.store(false);
  DoModeUpdate();
  // UpdateModeButtons calls Flush after the rewrites, for the correction too.
  if (!event.value->IsBoolean())
    CorrectIfCurrent(event, zelto::Value::MakeBoolean(true), control::reason::kEStopKind);
  UpdateModeButtons();
}

void Drivora::DoModeUpdate() {
  const Drivora_Mode mode = m_mode.load();
  const bool enabled = m_enabled.load();
  HALSIM_SetDriverStationAutonomous(mode == Drivora_Auto);
  HALSIM_SetDriverStationTest(mode == Drivora_Test);
  HALSIM_SetDriverStationEnabled(enabled);
  m_lastEnabled = enabled;
  HALSIM_SetDriverStationEStop(m_estop);
  HALSIM_SetDriverStationFmsAttached(false);
  HALSIM_SetDriverStationDsAttached(true);
  HALSIM_NotifyDriverStationNewData();
}

void Drivora::UpdateModeButtons(Correction correction) {
  auto rewrite = [&](const char* key, bool v) {
    // A newer write of the corrected entry is overwritten, as by any rewrite.
    const bool corrects = correction.reason != nullptr && correction.event->name == key;
    if (!corrects || !CorrectIfCurrent(*correction.event, zelto::Value::MakeBoolean(v), correction.reason))
      WriteBoolean(m_modeTable, key, v);
  };
  const Drivora_Mode mode = m_mode.load();
  rewrite(control::kTeleop.key, mode == Drivora_Teleop);
  rewrite(control::kAuto.key, mode == Drivora_Auto);
  rewrite(control::kTest.key, mode == Drivora_Test);
  rewrite(control::kEnabled.key, m_enabled.load());
  Flush();
}

void Drivora::OnStation(const zelto::EntryNotification& event) {
  if (TakeLimitedNumber(event, m_station, control::kStation)) DoAllianceUpdate();
}

void Drivora::OnRed(const zelto::EntryNotification& event) {
  if (!control::IsColour(*event.value)) {
    WriteBack(event, zelto::Value::MakeBoolean(m_isRed.load()), control::reason::kColourKind);
    return;
  }
  m_isRed.store(event.value->GetBoolean() != 0);
  DoAllianceUpdate();
}

void Drivora::OnTimingHz(const zelto::EntryNotification& event) {
  TakeLimitedNumber(event, m_timingHz, control::kTimingHz);
}

bool Drivora::TakeLimitedNumber(const zelto::EntryNotification& event, std::atomic<double>& held,
                                const control::NumberEntry& entry) {
  if (!control::IsUsableNumber(*event.value)) {
    WriteBack(event, zelto::Value::MakeDouble(held.load()), control::reason::OfNumber(entry, *event.value));
    return false;
  }
  const double v = event.value->GetDouble();
  const double limited = control::Limit(entry, v);
  if (limited != v) WriteBack(event, zelto::Value::MakeDouble(limited), control::reason::Range(entry));
  held.store(limited);
  return true;
}

void Drivora::DoAllianceUpdate() {
  const int32_t station = static_cast<int32_t>(m_station.load());
  HALSIM_SetDriverStationAllianceStationId(station + (m_isRed.load() ? 0 : 3) - 1);
}

void Drivora::TickThreadBody() {
  {
    // The destructor may already have asked the loop to stop; do not undo it.
    drivora::MutexLock lock(m_loopMutex);
    if (!m_stopRequested) m_running.store(true);
  }
  LoopFunc();
}

void Drivora::LoopFunc() {
  while (m_running.load()) {
    const double period = 1000.0 / m_timingHz.load();
    const auto whole = static_cast<int64_t>(period);
    if (whole > 0) {
      drivora::MutexLock lock(m_loopMutex);
      // Only a stop ends the sleep early; a change of rate waits for the
      // next tick.
      const auto wakeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(whole);
      while (!m_stopRequested)
        if (!m_loopWake.WaitUntil(m_loopMutex, wakeAt)) break;
      if (m_stopRequested) return;
    }
    if (m_enabled.load()) {
      const double matchTime = m_matchTime.fetch_add(period) + period;
      HALSIM_SetDriverStationMatchTime(matchTime);
    }
    HALSIM_NotifyDriverStationNewData();
  }
}
