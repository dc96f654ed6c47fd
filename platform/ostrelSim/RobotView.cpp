// RobotView.cpp: console lines and table entries from the HAL's state and
// joysticks.
#include "RobotView.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

const char* ModeName(const HALSIM_DriverStationState& s) {
  return s.autonomous ? "autonomous" : s.test ? "test" : "teleoperated";
}

std::string StationName(int32_t id) {
  if (id < 0 || id > 5) return "invalid station " + std::to_string(id);
  return std::string(id < 3 ? "red " : "blue ") + std::to_string(id % 3 + 1);
}

using Writes = std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>>;

std::vector<double> Axes(const HALSIM_JoystickState& s) { return {s.axes, s.axes + s.axisCount}; }
std::vector<int> Buttons(const HALSIM_JoystickState& s) {
  std::vector<int> out(static_cast<size_t>(s.buttonCount));
  for (size_t i = 0; i < out.size(); ++i) out[i] = (s.buttons >> i) & 1;
  return out;
}
std::vector<double> Povs(const HALSIM_JoystickState& s) { return {s.povs, s.povs + s.povCount}; }

void PutBoolean(ZELTO_Inst inst, Writes* writes, const char* name, bool v) {
  writes->emplace_back(zelto::GetEntry(inst, std::string(kRobotViewPrefix) + name),
                       zelto::Value::MakeBoolean(v));
}

void PutDouble(ZELTO_Inst inst, Writes* writes, const char* name, double v) {
  writes->emplace_back(zelto::GetEntry(inst, std::string(kRobotViewPrefix) + name),
                       zelto::Value::MakeDouble(v));
}

}  // namespace

RobotView::RobotView(ZELTO_Inst inst, bool print) : m_inst(inst), m_print(print) {}

RobotView::~RobotView() { Stop(); }

void RobotView::Start() {
  m_thread = std::thread([this] { Run(); });
  m_callbackUid = HALSIM_RegisterDriverStationCallback(&RobotView::OnHalCall, this);
  m_joystickCallbackUid = HALSIM_RegisterJoystickCallback(&RobotView::OnJoystickCall, this);
}

void RobotView::Stop() {
  if (m_callbackUid != 0) {
    HALSIM_CancelDriverStationCallback(m_callbackUid);
    m_callbackUid = 0;
  }
  if (m_joystickCallbackUid != 0) {
    HALSIM_CancelJoystickCallback(m_joystickCallbackUid);
    m_joystickCallbackUid = 0;
  }
  {
    drivora::MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_wake.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

void RobotView::OnHalCall(void* param, const HALSIM_DriverStationEvent* event) {
  // A setter only marks the state as changed; the new-data notice that ends
  // every mode update and every tick wakes the thread, once, and only when
  // something changed. So the setters the plug-in calls in a row pay no
  // wake-up each, and an idle robot's 50 notices a second wake nobody.
  auto* self = static_cast<RobotView*>(param);
  bool wake;
  {
    drivora::MutexLock lock(self->m_mutex);
    if (event->call != HALSIM_DS_NEW_DATA) {
      self->m_dirty = true;
      return;
    }
    wake = self->m_dirty;
    self->m_changed |= self->m_dirty;
    self->m_dirty = false;
  }
  if (wake) self->m_wake.NotifyOne();
}

void RobotView::OnJoystickCall(void* param, const HALSIM_JoystickEvent* event) {
  auto* self = static_cast<RobotView*>(param);
  {
    drivora::MutexLock lock(self->m_mutex);
    self->m_joysticksChanged |= 1u << event->joystick;
  }
  self->m_wake.NotifyOne();
}

void RobotView::Run() {
  std::optional<HALSIM_DriverStationState> last;
  std::optional<HALSIM_JoystickState> lastJoysticks[HALSIM_JOYSTICK_COUNT];
  for (;;) {
    bool stateChanged;
    uint32_t joysticks;
    {
      drivora::MutexLock lock(m_mutex);
      while (!m_stopping && !m_changed && m_joysticksChanged == 0) m_wake.Wait(m_mutex);
      if (m_stopping) return;
      stateChanged = m_changed;
      joysticks = m_joysticksChanged;
      m_changed = false;
      m_joysticksChanged = 0;
    }
    // One write of every changed field: clients see the state the HAL held at
    // one instant, never enabled from one state beside estop from another.
    Writes writes;
    for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
      if (!(joysticks & (1u << j))) continue;
      HALSIM_JoystickState state;
      HALSIM_GetJoystickState(j, &state);
      PublishJoystick(j, state, lastJoysticks[j] ? &*lastJoysticks[j] : nullptr, &writes);
      lastJoysticks[j] = state;
    }
    std::optional<HALSIM_DriverStationState> printed;
    if (stateChanged) {
      HALSIM_DriverStationState now;
      HALSIM_GetDriverStationState(&now);
      Publish(now, last ? &*last : nullptr, &writes);
      const bool robotChanged = !last || now.enabled != last->enabled || now.autonomous != last->autonomous ||
                                now.test != last->test || now.estop != last->estop ||
                                now.allianceStationId != last->allianceStationId;
      if (m_print && last && robotChanged) printed = now;
      last = now;
    }
    if (!writes.empty()) zelto::SetEntryTypeValues(m_inst, std::move(writes));
    if (printed) Print(*printed);
  }
}

void RobotView::PublishJoystick(int32_t joystick, const HALSIM_JoystickState& now,
                                const HALSIM_JoystickState* before, Writes* writes) {
  const std::string prefix = std::string(kJoystickViewPrefix) + std::to_string(joystick) + "/";
  auto put = [&](const char* name, std::shared_ptr<zelto::Value> value, bool changed) {
    if (before && !changed) return;
    writes->emplace_back(zelto::GetEntry(m_inst, prefix + name), std::move(value));
  };
  put("axes", zelto::Value::MakeDoubleArray(Axes(now)), before && Axes(now) != Axes(*before));
  put("buttons", zelto::Value::MakeBooleanArray(Buttons(now)), before && Buttons(now) != Buttons(*before));
  put("povs", zelto::Value::MakeDoubleArray(Povs(now)), before && Povs(now) != Povs(*before));
  put("name", zelto::Value::MakeString(now.name), before && std::string(now.name) != before->name);
}

void RobotView::Publish(const HALSIM_DriverStationState& now, const HALSIM_DriverStationState* before,
                        Writes* writes) {
  auto boolean = [&](const char* name, HAL_Bool v, HAL_Bool old) {
    if (before && v == old) return;
    PutBoolean(m_inst, writes, name, v != 0);
  };
  boolean("enabled", now.enabled, before ? before->enabled : 0);
  boolean("autonomous", now.autonomous, before ? before->autonomous : 0);
  boolean("test", now.test, before ? before->test : 0);
  boolean("estop", now.estop, before ? before->estop : 0);
  boolean("fms_attached", now.fmsAttached, before ? before->fmsAttached : 0);
  boolean("ds_attached", now.dsAttached, before ? before->dsAttached : 0);
  if (!before || now.allianceStationId != before->allianceStationId)
    PutDouble(m_inst, writes, "alliance_station_id", now.allianceStationId);
  if (!before || now.matchTimeMs != before->matchTimeMs)
    PutDouble(m_inst, writes, "match_time", now.matchTimeMs);
}

void RobotView::Print(const HALSIM_DriverStationState& now) {
  std::string line =
      std::string("ostrel-sim: robot ") + ModeName(now) + (now.enabled ? " enabled" : " disabled") +
      (now.estop ? ", emergency stop ENGAGED" : "") + ", station " + StationName(now.allianceStationId);
  if (!now.enabled) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", match time %.2f s", now.matchTimeMs / 1000.0);
    line += buf;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace ostrel
