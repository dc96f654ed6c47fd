// Joysticks.cpp: the joystick tables, their listeners and the neutral rule.
//
// A listener limits the written value and writes the correction outside
// m_mutex, then holds m_mutex for the held value and the HAL call. The
// driver-station callback holds it for the flag and the neutral calls. So a
// part's HAL call and a disable's neutral are ordered: whichever comes second
// wins, and an input that comes second while disabled is sent as neutral.
#include "Joysticks.h"

#include <string>
#include <vector>

#include "drivora/Failures.h"

namespace {

// A correction of the notified entry, written only while the entry still
// holds the value it corrects (a newer write is on its way to the listener),
// with the rule that made it for the writer's ack.
void WriteBack(Joysticks::Part part, const zelto::EntryNotification& event,
               std::shared_ptr<zelto::Value> value) {
  if (zelto::SetEntryTypeValueIf(event.entry, event.value, std::move(value),
                                 joystick::LimitReason(part, *event.value)))
    zelto::Flush(zelto::GetInstanceFromHandle(event.entry));
}

}  // namespace

Joysticks::~Joysticks() {
  if (m_initialized.load()) Stop();
}

void Joysticks::Stop() {
  for (ZELTO_EntryListener listener : m_listeners) zelto::RemoveEntryListener(listener);
  m_listeners.clear();
  HALSIM_CancelDriverStationCallback(m_callbackUid);
  m_callbackUid = 0;
  // Nothing feeds the joysticks any more: nothing may go on moving the robot.
  drivora::MutexLock lock(m_mutex);
  for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) HALSIM_SetJoystickNeutral(j);
}

void Joysticks::Initialize() {
  if (m_initialized.exchange(true)) return;
  try {
    Start();
  } catch (...) {
    // The host unloads a plug-in whose start failed, so nothing of it may go
    // on running.
    Stop();
    m_initialized.store(false);
    throw;
  }
}

void Joysticks::Start() {
  m_inst = zelto::GetDefaultInstance();
  // The callback before the state is read: a disable that comes meanwhile
  // waits for m_mutex and then reads the HAL as it is.
  m_callbackUid = HALSIM_RegisterDriverStationCallback(&Joysticks::OnDriverStation, this);
  std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>> writes;
  {
    drivora::MutexLock lock(m_mutex);
    for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
      for (int p = 0; p < kPartCount; ++p) {
        m_entries[j][p] = zelto::GetEntry(m_inst, joystick::Key(j, static_cast<Part>(p)));
        m_held[j][p] = joystick::Empty(static_cast<Part>(p));
        writes.emplace_back(m_entries[j][p], joystick::Empty(static_cast<Part>(p)));
      }
    }
    m_mayMove = HALSIM_GetDriverStationEnabled() && !HALSIM_GetDriverStationEStop();
    for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
      for (int p = 0; p < kPartCount; ++p) PushLocked(j, static_cast<Part>(p));
    }
  }
  zelto::SetEntryTypeValues(m_inst, std::move(writes));
  zelto::Flush(m_inst);

  // Room first: a listener registered but not recorded would outlive a
  // failed start.
  m_listeners.reserve(HALSIM_JOYSTICK_COUNT * kPartCount);
  for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
    for (int p = 0; p < kPartCount; ++p) {
      // A part whose listener fails keeps what it held.
      auto body = [this, j, p](const zelto::EntryNotification& event) {
        OnPart(j, static_cast<Part>(p), event);
      };
      m_listeners.push_back(zelto::AddEntryListener(
          m_entries[j][p], drivora::ReportingFailures(kPluginName, std::move(body)), ZELTO_NOTIFY_UPDATE));
    }
  }
}

void Joysticks::OnPart(int32_t joystick, Part part, const zelto::EntryNotification& event) {
  std::shared_ptr<zelto::Value> limited = Limit(part, *event.value);
  if (!limited) {
    std::shared_ptr<const zelto::Value> held;
    {
      drivora::MutexLock lock(m_mutex);
      held = m_held[joystick][part];
    }
    WriteBack(part, event, std::make_shared<zelto::Value>(*held));
    return;
  }
  if (!(*limited == *event.value)) WriteBack(part, event, std::make_shared<zelto::Value>(*limited));
  drivora::MutexLock lock(m_mutex);
  m_held[joystick][part] = std::move(limited);
  PushLocked(joystick, part);
}

void Joysticks::PushLocked(int32_t joystick, Part part) {
  const zelto::Value& held = *m_held[joystick][part];
  switch (part) {
    case kAxes: {
      const auto& axes = held.GetDoubleArray();
      const std::vector<double> neutral(axes.size(), 0.0);
      HALSIM_SetJoystickAxes(joystick, static_cast<int32_t>(axes.size()),
                             m_mayMove ? axes.data() : neutral.data());
      return;
    }
    case kButtons: {
      const auto& buttons = held.GetBooleanArray();
      uint32_t mask = 0;
      for (size_t i = 0; i < buttons.size(); ++i) mask |= (buttons[i] ? 1u : 0u) << i;
      HALSIM_SetJoystickButtons(joystick, static_cast<int32_t>(buttons.size()), m_mayMove ? mask : 0);
      return;
    }
    case kPovs: {
      const auto& given = held.GetDoubleArray();
      std::vector<int32_t> povs(given.size(), -1);
      if (m_mayMove)
        for (size_t i = 0; i < given.size(); ++i) povs[i] = static_cast<int32_t>(given[i]);
      HALSIM_SetJoystickPOVs(joystick, static_cast<int32_t>(povs.size()), povs.data());
      return;
    }
    case kName:
      HALSIM_SetJoystickName(joystick, held.GetString().c_str());
      return;
    default:
      return;
  }
}

void Joysticks::OnDriverStation(void* param, const HALSIM_DriverStationEvent* event) {
  if (event->call != HALSIM_DS_ENABLED && event->call != HALSIM_DS_ESTOP) return;
  auto* self = static_cast<Joysticks*>(param);
  drivora::MutexLock lock(self->m_mutex);
  // The state the HAL holds now, not the event's value: events of calls made
  // on two threads may come in either order.
  const bool mayMove = HALSIM_GetDriverStationEnabled() && !HALSIM_GetDriverStationEStop();
  const bool stopped = self->m_mayMove && !mayMove;
  self->m_mayMove = mayMove;
  // Enabling again moves nothing: each part waits for a fresh write.
  if (!stopped) return;
  for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) HALSIM_SetJoystickNeutral(j);
}
