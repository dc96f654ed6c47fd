// RobotView.cpp: console lines and table entries from the HAL's state and
// joysticks.
#include "RobotView.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Autonomous is tested first, so it wins if both flags are set; neither flag means teleoperated.
// The mode is named whether or not the robot is enabled.
const char* ModeName(const HALSIM_DriverStationState& s) {
  return s.autonomous ? "autonomous" : s.test ? "test" : "teleoperated";
}

// Ids 0 to 2 are red 1 to 3, and 3 to 5 are blue 1 to 3: id 4 gives 4 % 3 + 1 = 2, "blue 2".
std::string StationName(int32_t id) {
  if (id < 0 || id > 5) return "invalid station " + std::to_string(id);
  return std::string(id < 3 ? "red " : "blue ") + std::to_string(id % 3 + 1);
}

using Writes = std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>>;

// Copies only the first axisCount elements, so comparing two results also detects a changed count
// and ignores whatever lies beyond it.
std::vector<double> Axes(const HALSIM_JoystickState& s) { return {s.axes, s.axes + s.axisCount}; }
std::vector<int> Buttons(const HALSIM_JoystickState& s) {
  std::vector<int> out(static_cast<size_t>(s.buttonCount));
  // Bit i is button i: buttons 0b101 with a count of 3 gives {1, 0, 1}. The count must not exceed
  // the bits in the mask.
  for (size_t i = 0; i < out.size(); ++i) out[i] = (s.buttons >> i) & 1;
  return out;
}
std::vector<double> Povs(const HALSIM_JoystickState& s) { return {s.povs, s.povs + s.povCount}; }

// Only queues the write; the table sees nothing until the caller passes the whole list to
// SetEntryTypeValues.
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
  // Following the HAL before the first read, so nothing made in between is
  // missed: a callback that runs first publishes it, and the reads below
  // then write only what changed since.
  m_callbackUid = HALSIM_RegisterDriverStationCallback(&RobotView::OnHalCall, this);
  m_joystickCallbackUid = HALSIM_RegisterJoystickCallback(&RobotView::OnJoystickCall, this);
  // m_last is still empty unless a callback got here first, so this normally writes every field.
  PublishState();
  // One bit per joystick: a count of 6 would give 0x3F. The shift needs a count below 32.
  PublishJoysticks((1u << HALSIM_JOYSTICK_COUNT) - 1);
}

void RobotView::Stop() {
  // Callbacks are cancelled before the thread is told to stop. Zero marks one that isn't
  // registered, which lets a second Stop pass through.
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
    // Set under the lock, so Run cannot check the flag, miss the notification and then sleep for
    // good.
    m_stopping = true;
  }
  m_wake.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

void RobotView::OnHalCall(void* param, const HALSIM_DriverStationEvent* event) {
  // A setter only marks the state as changed; the new-data notice that ends
  // every mode update and every tick publishes, once, and only when
  // something changed. So the setters the plug-in calls in a row cost a flag
  // each, and an idle robot's 50 notices a second publish nothing.
  auto* self = static_cast<RobotView*>(param);
  {
    drivora::MutexLock lock(self->m_mutex);
    if (event->call != HALSIM_DS_NEW_DATA) {
      self->m_dirty = true;
      return;
    }
    if (!self->m_dirty) return;
    // Cleared before PublishState reads the HAL: a setter that runs during the read marks the
    // state again, and the next notice publishes it.
    self->m_dirty = false;
  }
  // Called with m_mutex released, because PublishState takes m_publishMutex and then m_mutex
  // itself.
  self->PublishState();
}

void RobotView::OnJoystickCall(void* param, const HALSIM_JoystickEvent* event) {
  static_cast<RobotView*>(param)->PublishJoysticks(1u << event->joystick);
}

void RobotView::PublishState() {
  drivora::MutexLock publishing(m_publishMutex);
  HALSIM_DriverStationState now;
  HALSIM_GetDriverStationState(&now);
  // One write of every changed field: clients see the state the HAL held at
  // one instant, never enabled from one state beside estop from another.
  Writes writes;
  AddStateWrites(now, &writes);
  // Must be worked out before m_last is replaced below. The first publication has nothing to
  // compare with and prints no line; a change of match time or attachment alone reaches the table
  // but not the console.
  const bool robotChanged =
      m_last &&
      (now.enabled != m_last->enabled || now.autonomous != m_last->autonomous || now.test != m_last->test ||
       now.estop != m_last->estop || now.allianceStationId != m_last->allianceStationId);
  m_last = now;
  if (!writes.empty()) zelto::SetEntryTypeValues(m_inst, std::move(writes));
  if (!m_print || !robotChanged) return;
  {
    drivora::MutexLock lock(m_mutex);
    // Still under m_publishMutex, so states are queued in the order they were read and an older
    // one never replaces a newer one.
    m_toPrint = now;
  }
  m_wake.NotifyOne();
}

void RobotView::PublishJoysticks(uint32_t which) {
  drivora::MutexLock publishing(m_publishMutex);
  Writes writes;
  for (int32_t j = 0; j < HALSIM_JOYSTICK_COUNT; ++j) {
    if (!(which & (1u << j))) continue;
    HALSIM_JoystickState state;
    HALSIM_GetJoystickState(j, &state);
    // Compares with m_lastJoysticks[j], so it has to come before the assignment that overwrites
    // it.
    AddJoystickWrites(j, state, &writes);
    m_lastJoysticks[j] = state;
  }
  if (!writes.empty()) zelto::SetEntryTypeValues(m_inst, std::move(writes));
}

void RobotView::Run() {
  for (;;) {
    HALSIM_DriverStationState line;
    {
      drivora::MutexLock lock(m_mutex);
      while (!m_stopping && !m_toPrint) m_wake.Wait(m_mutex);
      // Reached with no line only when stopping. A line still queued at Stop is printed first, and
      // the next pass returns here.
      if (!m_toPrint) return;
      line = *m_toPrint;
      m_toPrint.reset();
    }
    // Printed after the lock is released, so a blocked stdout doesn't hold up PublishState.
    Print(line);
  }
}

void RobotView::AddJoystickWrites(int32_t joystick, const HALSIM_JoystickState& now, Writes* writes) {
  const HALSIM_JoystickState* before = m_lastJoysticks[joystick] ? &*m_lastJoysticks[joystick] : nullptr;
  const std::string prefix = std::string(kJoystickViewPrefix) + std::to_string(joystick) + "/";
  auto put = [&](const char* name, std::shared_ptr<zelto::Value> value, bool changed) {
    // With no earlier state everything is written, whatever `changed` says; the `before &&` in the
    // calls below only guards the dereference.
    if (before && !changed) return;
    writes->emplace_back(zelto::GetEntry(m_inst, prefix + name), std::move(value));
  };
  put("axes", zelto::Value::MakeDoubleArray(Axes(now)), before && Axes(now) != Axes(*before));
  put("buttons", zelto::Value::MakeBooleanArray(Buttons(now)), before && Buttons(now) != Buttons(*before));
  put("povs", zelto::Value::MakeDoubleArray(Povs(now)), before && Povs(now) != Povs(*before));
  put("name", zelto::Value::MakeString(now.name), before && std::string(now.name) != before->name);
}

void RobotView::AddStateWrites(const HALSIM_DriverStationState& now, Writes* writes) {
  const HALSIM_DriverStationState* before = m_last ? &*m_last : nullptr;
  auto boolean = [&](const char* name, HAL_Bool v, HAL_Bool old) {
    if (before && v == old) return;
    PutBoolean(m_inst, writes, name, v != 0);
  };
  // The 0 passed when there is no earlier state is a filler that the lambda never compares.
  boolean("enabled", now.enabled, before ? before->enabled : 0);
  boolean("autonomous", now.autonomous, before ? before->autonomous : 0);
  boolean("test", now.test, before ? before->test : 0);
  boolean("estop", now.estop, before ? before->estop : 0);
  boolean("fms_attached", now.fmsAttached, before ? before->fmsAttached : 0);
  boolean("ds_attached", now.dsAttached, before ? before->dsAttached : 0);
  if (!before || now.allianceStationId != before->allianceStationId)
    PutDouble(m_inst, writes, "alliance_station_id", now.allianceStationId);
  // Published in milliseconds, while the console line shows seconds.
  if (!before || now.matchTimeMs != before->matchTimeMs)
    PutDouble(m_inst, writes, "match_time", now.matchTimeMs);
}

void RobotView::Print(const HALSIM_DriverStationState& now) {
  std::string line =
      std::string("ostrel-sim: robot ") + ModeName(now) + (now.enabled ? " enabled" : " disabled") +
      (now.estop ? ", emergency stop ENGAGED" : "") + ", station " + StationName(now.allianceStationId);
  // Only a disabled line carries the match time: 15020 ms reads "match time 15.02 s".
  if (!now.enabled) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", match time %.2f s", now.matchTimeMs / 1000.0);
    line += buf;
  }
  std::printf("%s\n", line.c_str());
  // Stdout is normally fully buffered when it is a pipe or a file; without the flush a reader
  // would get the line late.
  std::fflush(stdout);
}

}  // namespace ostrel
