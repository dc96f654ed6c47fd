// DriverStation.cpp: the simulated driver-station state and its callbacks.
//
// Each field is an atomic of its own, so a single-field getter never waits;
// a setter stores under g_stateMutex, then tells the callbacks outside it.
// The whole-state read takes g_stateMutex too, so it sees the state between
// two setter calls, never half of one update and half of another. The
// callbacks are called outside it (CallbackList.h).
#include "ostrelHal/DriverStation.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "CallbackList.h"

namespace ostrel_hal {

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace ostrel_hal

namespace {

using ostrel_hal::CallbackList;
using ostrel_hal::MonotonicNs;

struct State {
  std::atomic<HAL_Bool> enabled{0};
  std::atomic<HAL_Bool> autonomous{0};
  std::atomic<HAL_Bool> test{0};
  std::atomic<HAL_Bool> estop{0};
  std::atomic<HAL_Bool> fmsAttached{0};
  std::atomic<HAL_Bool> dsAttached{0};
  std::atomic<int32_t> allianceStationId{0};
  std::atomic<double> matchTimeMs{0.0};
  std::atomic<uint64_t> newDataCount{0};
};

State g_state;
std::mutex g_stateMutex;  // orders every store against the whole-state read
CallbackList<HALSIM_DriverStationEvent> g_callbacks;

HAL_Bool AsFlag(HAL_Bool v) { return v != 0 ? 1 : 0; }

void Report(HALSIM_DriverStationCall call, int32_t intValue, double doubleValue) {
  g_callbacks.Report(HALSIM_DriverStationEvent{call, intValue, doubleValue, MonotonicNs()});
}

template <typename T>
void Store(std::atomic<T>& field, T value, HALSIM_DriverStationCall call) {
  {
    std::lock_guard lock(g_stateMutex);
    field.store(value);
  }
  if constexpr (std::is_same_v<T, double>) {
    Report(call, 0, value);
  } else {
    Report(call, static_cast<int32_t>(value), 0.0);
  }
}

}  // namespace

extern "C" {

void HALSIM_SetDriverStationAutonomous(HAL_Bool v) {
  Store(g_state.autonomous, AsFlag(v), HALSIM_DS_AUTONOMOUS);
}
void HALSIM_SetDriverStationTest(HAL_Bool v) { Store(g_state.test, AsFlag(v), HALSIM_DS_TEST); }
void HALSIM_SetDriverStationEnabled(HAL_Bool v) { Store(g_state.enabled, AsFlag(v), HALSIM_DS_ENABLED); }
void HALSIM_SetDriverStationEStop(HAL_Bool v) { Store(g_state.estop, AsFlag(v), HALSIM_DS_ESTOP); }
void HALSIM_SetDriverStationFmsAttached(HAL_Bool v) {
  Store(g_state.fmsAttached, AsFlag(v), HALSIM_DS_FMS_ATTACHED);
}
void HALSIM_SetDriverStationDsAttached(HAL_Bool v) {
  Store(g_state.dsAttached, AsFlag(v), HALSIM_DS_DS_ATTACHED);
}
void HALSIM_SetDriverStationAllianceStationId(int32_t id) {
  Store(g_state.allianceStationId, id, HALSIM_DS_ALLIANCE_STATION_ID);
}
void HALSIM_SetDriverStationMatchTime(double ms) { Store(g_state.matchTimeMs, ms, HALSIM_DS_MATCH_TIME); }
void HALSIM_NotifyDriverStationNewData(void) {
  {
    std::lock_guard lock(g_stateMutex);
    g_state.newDataCount.fetch_add(1);
  }
  Report(HALSIM_DS_NEW_DATA, 0, 0.0);
}

HAL_Bool HALSIM_GetDriverStationAutonomous(void) { return g_state.autonomous.load(); }
HAL_Bool HALSIM_GetDriverStationTest(void) { return g_state.test.load(); }
HAL_Bool HALSIM_GetDriverStationEnabled(void) { return g_state.enabled.load(); }
HAL_Bool HALSIM_GetDriverStationEStop(void) { return g_state.estop.load(); }
HAL_Bool HALSIM_GetDriverStationFmsAttached(void) { return g_state.fmsAttached.load(); }
HAL_Bool HALSIM_GetDriverStationDsAttached(void) { return g_state.dsAttached.load(); }
int32_t HALSIM_GetDriverStationAllianceStationId(void) { return g_state.allianceStationId.load(); }
double HALSIM_GetDriverStationMatchTime(void) { return g_state.matchTimeMs.load(); }
uint64_t HALSIM_GetDriverStationNewDataCount(void) { return g_state.newDataCount.load(); }

void HALSIM_GetDriverStationState(HALSIM_DriverStationState* s) {
  if (s == nullptr) return;
  std::lock_guard lock(g_stateMutex);
  s->enabled = g_state.enabled.load();
  s->autonomous = g_state.autonomous.load();
  s->test = g_state.test.load();
  s->estop = g_state.estop.load();
  s->fmsAttached = g_state.fmsAttached.load();
  s->dsAttached = g_state.dsAttached.load();
  s->allianceStationId = g_state.allianceStationId.load();
  s->matchTimeMs = g_state.matchTimeMs.load();
  s->newDataCount = g_state.newDataCount.load();
}

int32_t HALSIM_RegisterDriverStationCallback(HALSIM_DriverStationCallback callback, void* param) {
  return g_callbacks.Register(callback, param);
}

void HALSIM_CancelDriverStationCallback(int32_t uid) { g_callbacks.Cancel(uid); }

void HALSIM_ResetDriverStationData(void) {
  std::lock_guard lock(g_stateMutex);
  g_state.enabled = 0;
  g_state.autonomous = 0;
  g_state.test = 0;
  g_state.estop = 0;
  g_state.fmsAttached = 0;
  g_state.dsAttached = 0;
  g_state.allianceStationId = 0;
  g_state.matchTimeMs = 0.0;
  g_state.newDataCount = 0;
}

}  // extern "C"
