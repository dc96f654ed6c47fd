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

#include "CallbackList.h"
#include "drivora/thread_safety.h"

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

// Both atomic and locked: the single-field getters read without the lock,
// and the lock keeps the whole-state read from falling inside a store.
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

drivora::Mutex g_stateMutex;  // orders every store against the whole-state read

// Stored through Writable() alone, which the analysis holds to g_stateMutex;
// read through Current() anywhere, whose atomics offer no store.
class GuardedState {
 public:
  State& Writable() REQUIRES(g_stateMutex) { return m_state; }
  const State& Current() const { return m_state; }

 private:
  State m_state;
};

GuardedState g_state;
CallbackList<HALSIM_DriverStationEvent> g_callbacks;

HAL_Bool AsFlag(HAL_Bool v) { return v != 0 ? 1 : 0; }

// Outside the state's lock: a callback may call any getter.
void Report(HALSIM_DriverStationCall call, int32_t intValue, double doubleValue) EXCLUDES(g_stateMutex) {
  g_callbacks.Report(HALSIM_DriverStationEvent{call, intValue, doubleValue, MonotonicNs()});
}

template <typename T>
void Store(std::atomic<T> State::*field, T value, HALSIM_DriverStationCall call) {
  {
    drivora::MutexLock lock(g_stateMutex);
    (g_state.Writable().*field).store(value);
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
  Store(&State::autonomous, AsFlag(v), HALSIM_DS_AUTONOMOUS);
}
void HALSIM_SetDriverStationTest(HAL_Bool v) { Store(&State::test, AsFlag(v), HALSIM_DS_TEST); }
void HALSIM_SetDriverStationEnabled(HAL_Bool v) { Store(&State::enabled, AsFlag(v), HALSIM_DS_ENABLED); }
void HALSIM_SetDriverStationEStop(HAL_Bool v) { Store(&State::estop, AsFlag(v), HALSIM_DS_ESTOP); }
void HALSIM_SetDriverStationFmsAttached(HAL_Bool v) {
  Store(&State::fmsAttached, AsFlag(v), HALSIM_DS_FMS_ATTACHED);
}
void HALSIM_SetDriverStationDsAttached(HAL_Bool v) {
  Store(&State::dsAttached, AsFlag(v), HALSIM_DS_DS_ATTACHED);
}
void HALSIM_SetDriverStationAllianceStationId(int32_t id) {
  Store(&State::allianceStationId, id, HALSIM_DS_ALLIANCE_STATION_ID);
}
void HALSIM_SetDriverStationMatchTime(double ms) { Store(&State::matchTimeMs, ms, HALSIM_DS_MATCH_TIME); }
void HALSIM_NotifyDriverStationNewData(void) {
  {
    drivora::MutexLock lock(g_stateMutex);
    g_state.Writable().newDataCount.fetch_add(1);
  }
  Report(HALSIM_DS_NEW_DATA, 0, 0.0);
}

HAL_Bool HALSIM_GetDriverStationAutonomous(void) { return g_state.Current().autonomous.load(); }
HAL_Bool HALSIM_GetDriverStationTest(void) { return g_state.Current().test.load(); }
HAL_Bool HALSIM_GetDriverStationEnabled(void) { return g_state.Current().enabled.load(); }
HAL_Bool HALSIM_GetDriverStationEStop(void) { return g_state.Current().estop.load(); }
HAL_Bool HALSIM_GetDriverStationFmsAttached(void) { return g_state.Current().fmsAttached.load(); }
HAL_Bool HALSIM_GetDriverStationDsAttached(void) { return g_state.Current().dsAttached.load(); }
int32_t HALSIM_GetDriverStationAllianceStationId(void) { return g_state.Current().allianceStationId.load(); }
double HALSIM_GetDriverStationMatchTime(void) { return g_state.Current().matchTimeMs.load(); }
uint64_t HALSIM_GetDriverStationNewDataCount(void) { return g_state.Current().newDataCount.load(); }

void HALSIM_GetDriverStationState(HALSIM_DriverStationState* s) {
  if (s == nullptr) return;
  drivora::MutexLock lock(g_stateMutex);
  const State& now = g_state.Current();
  s->enabled = now.enabled.load();
  s->autonomous = now.autonomous.load();
  s->test = now.test.load();
  s->estop = now.estop.load();
  s->fmsAttached = now.fmsAttached.load();
  s->dsAttached = now.dsAttached.load();
  s->allianceStationId = now.allianceStationId.load();
  s->matchTimeMs = now.matchTimeMs.load();
  s->newDataCount = now.newDataCount.load();
}

int32_t HALSIM_RegisterDriverStationCallback(HALSIM_DriverStationCallback callback, void* param) {
  return g_callbacks.Register(callback, param);
}

void HALSIM_CancelDriverStationCallback(int32_t uid) { g_callbacks.Cancel(uid); }

void HALSIM_ResetDriverStationData(void) {
  drivora::MutexLock lock(g_stateMutex);
  State& state = g_state.Writable();
  state.enabled = 0;
  state.autonomous = 0;
  state.test = 0;
  state.estop = 0;
  state.fmsAttached = 0;
  state.dsAttached = 0;
  state.allianceStationId = 0;
  state.matchTimeMs = 0.0;
  state.newDataCount = 0;
}

}  // extern "C"
