// Joystick.cpp: the simulated joysticks and their callbacks.
//
// All six joysticks are guarded by g_joystickMutex: a setter limits its input
// outside it, stores and copies the joystick's state for the event under it,
// then reports outside it (CallbackList.h). A joystick is a few hundred bytes,
// so every read copies it whole under the lock rather than keeping atomics.
#include "ostrelHal/Joystick.h"

#include <cmath>
#include <cstring>

#include "CallbackList.h"
#include "drivora/thread_safety.h"

namespace {

using ostrel_hal::CallbackList;

drivora::Mutex g_joystickMutex;
HALSIM_JoystickState g_joysticks[HALSIM_JOYSTICK_COUNT] GUARDED_BY(g_joystickMutex);
CallbackList<HALSIM_JoystickEvent> g_callbacks;

bool IsJoystick(int32_t joystick) { return joystick >= 0 && joystick < HALSIM_JOYSTICK_COUNT; }

int32_t LimitCount(int32_t count, int32_t max) { return count < 0 ? 0 : count > max ? max : count; }

double LimitAxis(double v) {
  if (std::isnan(v)) return 0.0;
  return v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
}

int32_t LimitPov(int32_t v) { return v < 0 ? -1 : v % 360; }

uint32_t ButtonMask(int32_t count) { return count >= 32 ? ~uint32_t{0} : (uint32_t{1} << count) - 1; }

void MakeNeutral(HALSIM_JoystickState* s) {
  for (double& a : s->axes) a = 0.0;
  s->buttons = 0;
  for (int32_t& p : s->povs) p = -1;
}

void MakeEmpty(HALSIM_JoystickState* s) {
  *s = HALSIM_JoystickState{};
  MakeNeutral(s);
}

// Runs change on the joystick under the lock, then reports the call with the
// state it left.
template <typename Change>
void Update(int32_t joystick, HALSIM_JoystickCall call, Change change) EXCLUDES(g_joystickMutex) {
  if (!IsJoystick(joystick)) return;
  HALSIM_JoystickEvent event{};
  event.call = call;
  event.joystick = joystick;
  {
    drivora::MutexLock lock(g_joystickMutex);
    change(g_joysticks[joystick]);
    event.state = g_joysticks[joystick];
  }
  event.monotonicNs = ostrel_hal::MonotonicNs();
  g_callbacks.Report(event);
}

// The start state of every joystick, before any static constructor of a
// program that links the HAL may call into it. The mutex is constant-
// initialized, so it is there to take.
struct Init {
  Init() {
    drivora::MutexLock lock(g_joystickMutex);
    for (auto& j : g_joysticks) MakeEmpty(&j);
  }
} g_init;

}  // namespace

extern "C" {

void HALSIM_SetJoystickAxes(int32_t joystick, int32_t count, const double* axes) {
  double limited[HALSIM_JOYSTICK_MAX_AXES] = {};
  count = axes == nullptr ? 0 : LimitCount(count, HALSIM_JOYSTICK_MAX_AXES);
  for (int32_t i = 0; i < count; ++i) limited[i] = LimitAxis(axes[i]);
  Update(joystick, HALSIM_JOYSTICK_AXES, [&](HALSIM_JoystickState& s) {
    s.axisCount = count;
    std::memcpy(s.axes, limited, sizeof limited);
  });
}

void HALSIM_SetJoystickButtons(int32_t joystick, int32_t count, uint32_t buttons) {
  count = LimitCount(count, HALSIM_JOYSTICK_MAX_BUTTONS);
  buttons &= ButtonMask(count);
  Update(joystick, HALSIM_JOYSTICK_BUTTONS, [&](HALSIM_JoystickState& s) {
    s.buttonCount = count;
    s.buttons = buttons;
  });
}

void HALSIM_SetJoystickPOVs(int32_t joystick, int32_t count, const int32_t* povs) {
  int32_t limited[HALSIM_JOYSTICK_MAX_POVS];
  for (int32_t& p : limited) p = -1;
  count = povs == nullptr ? 0 : LimitCount(count, HALSIM_JOYSTICK_MAX_POVS);
  for (int32_t i = 0; i < count; ++i) limited[i] = LimitPov(povs[i]);
  Update(joystick, HALSIM_JOYSTICK_POVS, [&](HALSIM_JoystickState& s) {
    s.povCount = count;
    std::memcpy(s.povs, limited, sizeof limited);
  });
}

void HALSIM_SetJoystickName(int32_t joystick, const char* name) {
  char cut[HALSIM_JOYSTICK_NAME_BYTES] = {};
  if (name != nullptr) {
    size_t n = strnlen(name, sizeof cut);
    if (n == sizeof cut) {
      n = sizeof cut - 1;
      // Back to the first byte of the sequence the cut would split.
      while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(cut, name, n);
  }
  Update(joystick, HALSIM_JOYSTICK_NAME,
         [&](HALSIM_JoystickState& s) { std::memcpy(s.name, cut, sizeof cut); });
}

void HALSIM_SetJoystickNeutral(int32_t joystick) {
  Update(joystick, HALSIM_JOYSTICK_NEUTRAL, [](HALSIM_JoystickState& s) { MakeNeutral(&s); });
}

void HALSIM_GetJoystickState(int32_t joystick, HALSIM_JoystickState* state) {
  if (state == nullptr) return;
  if (!IsJoystick(joystick)) {
    MakeEmpty(state);
    return;
  }
  drivora::MutexLock lock(g_joystickMutex);
  *state = g_joysticks[joystick];
}

double HALSIM_GetJoystickAxis(int32_t joystick, int32_t axis) {
  if (!IsJoystick(joystick) || axis < 0 || axis >= HALSIM_JOYSTICK_MAX_AXES) return 0.0;
  drivora::MutexLock lock(g_joystickMutex);
  return g_joysticks[joystick].axes[axis];
}

HAL_Bool HALSIM_GetJoystickButton(int32_t joystick, int32_t button) {
  if (!IsJoystick(joystick) || button < 0 || button >= HALSIM_JOYSTICK_MAX_BUTTONS) return 0;
  drivora::MutexLock lock(g_joystickMutex);
  return (g_joysticks[joystick].buttons >> button) & 1;
}

int32_t HALSIM_GetJoystickPOV(int32_t joystick, int32_t pov) {
  if (!IsJoystick(joystick) || pov < 0 || pov >= HALSIM_JOYSTICK_MAX_POVS) return -1;
  drivora::MutexLock lock(g_joystickMutex);
  return g_joysticks[joystick].povs[pov];
}

int32_t HALSIM_RegisterJoystickCallback(HALSIM_JoystickCallback callback, void* param) {
  return g_callbacks.Register(callback, param);
}

void HALSIM_CancelJoystickCallback(int32_t uid) { g_callbacks.Cancel(uid); }

void HALSIM_ResetJoystickData(void) {
  drivora::MutexLock lock(g_joystickMutex);
  for (auto& j : g_joysticks) MakeEmpty(&j);
}

}  // extern "C"
