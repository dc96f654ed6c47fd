/* Joystick.h: the joysticks of the simulated driver station, as the robot
 * program reads them through the ostrelHal HAL.
 *
 * Conventions (those of DriverStation.h, and):
 *  1. There are HALSIM_JOYSTICK_COUNT joysticks, numbered 0 to 5. A call with
 *     another number does nothing (a getter reads a joystick with nothing
 *     connected: no axes, buttons or hats, an empty name).
 *  2. A joystick has up to HALSIM_JOYSTICK_MAX_AXES axes,
 *     HALSIM_JOYSTICK_MAX_BUTTONS buttons and HALSIM_JOYSTICK_MAX_POVS POV
 *     hats, each part with a count of how many it has. The HAL limits what it is given, never
 *     refuses it:
 *       - a count is kept within 0 and the part's maximum;
 *       - an axis is kept within -1 and 1; NaN reads as 0 (centred);
 *       - a hat is an angle in whole degrees, 0 (up) to 359 clockwise, or -1
 *         for none (not pressed): any negative angle reads -1 and an angle of
 *         360 or more is taken modulo 360;
 *       - button i (0-based) is bit i of a 32-bit mask; bits at or past the
 *         count read released;
 *       - the name is cut to HALSIM_JOYSTICK_NAME_BYTES - 1 bytes (never in
 *         the middle of a UTF-8 sequence); null reads as empty.
 *     Axes, hats and buttons past the count read 0, -1 and released.
 *  3. Thread safety as in DriverStation.h: any function from any thread at
 *     any time. A setter stores under the HAL's joystick lock, then calls the
 *     joystick callbacks on the caller's thread, outside the lock, with the
 *     joystick's state as that very call left it. Calls made on one thread
 *     are reported in the order they were made.
 *  4. At start (and after HALSIM_ResetJoystickData) every joystick has
 *     nothing connected and reads neutral.
 */
#ifndef OSTREL_HAL_JOYSTICK_H
#define OSTREL_HAL_JOYSTICK_H

#include <stdint.h>

#include "ostrelHal/DriverStation.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HALSIM_JOYSTICK_COUNT 6
#define HALSIM_JOYSTICK_MAX_AXES 12
#define HALSIM_JOYSTICK_MAX_BUTTONS 32
#define HALSIM_JOYSTICK_MAX_POVS 12
#define HALSIM_JOYSTICK_NAME_BYTES 64 /* the terminating NUL included */

/* One joystick, read at one instant. */
typedef struct HALSIM_JoystickState {
  int32_t axisCount;
  double axes[HALSIM_JOYSTICK_MAX_AXES];
  int32_t buttonCount;
  uint32_t buttons; /* bit i: button i pressed */
  int32_t povCount;
  int32_t povs[HALSIM_JOYSTICK_MAX_POVS];
  char name[HALSIM_JOYSTICK_NAME_BYTES]; /* NUL-terminated UTF-8 */
} HALSIM_JoystickState;

/* The setters. Each stores one part (with its count) of one joystick. A null
 * axes or povs array stores a count of 0; a null name stores it empty. */
OSTREL_HAL_API void HALSIM_SetJoystickAxes(int32_t joystick, int32_t count, const double* axes);
OSTREL_HAL_API void HALSIM_SetJoystickButtons(int32_t joystick, int32_t count, uint32_t buttons);
OSTREL_HAL_API void HALSIM_SetJoystickPOVs(int32_t joystick, int32_t count, const int32_t* povs);
OSTREL_HAL_API void HALSIM_SetJoystickName(int32_t joystick, const char* name);
/* Axes 0, buttons released, hats none, in one step: no reader sees the
 * buttons released beside the axes still pushed. Counts and name stay. */
OSTREL_HAL_API void HALSIM_SetJoystickNeutral(int32_t joystick);

/* The getters. An index outside the part's count reads neutral. */
OSTREL_HAL_API void HALSIM_GetJoystickState(int32_t joystick, HALSIM_JoystickState* state);
OSTREL_HAL_API double HALSIM_GetJoystickAxis(int32_t joystick, int32_t axis);
OSTREL_HAL_API HAL_Bool HALSIM_GetJoystickButton(int32_t joystick, int32_t button);
OSTREL_HAL_API int32_t HALSIM_GetJoystickPOV(int32_t joystick, int32_t pov);

typedef enum HALSIM_JoystickCall {
  HALSIM_JOYSTICK_AXES = 1,
  HALSIM_JOYSTICK_BUTTONS,
  HALSIM_JOYSTICK_POVS,
  HALSIM_JOYSTICK_NAME,
  HALSIM_JOYSTICK_NEUTRAL
} HALSIM_JoystickCall;

typedef struct HALSIM_JoystickEvent {
  HALSIM_JoystickCall call;
  int32_t joystick;
  HALSIM_JoystickState state; /* the joystick as this call left it */
  int64_t monotonicNs;        /* CLOCK_MONOTONIC when the call was made */
} HALSIM_JoystickEvent;

/* Called for every setter call on a joystick 0 to 5, also when it changes
 * nothing. */
typedef void (*HALSIM_JoystickCallback)(void* param, const HALSIM_JoystickEvent* event);

/* As the driver-station callbacks: a uid > 0 (0 for a null callback); when
 * Cancel returns the callback is not running and will not run again, unless
 * Cancel is called from inside that callback. */
OSTREL_HAL_API int32_t HALSIM_RegisterJoystickCallback(HALSIM_JoystickCallback callback, void* param);
OSTREL_HAL_API void HALSIM_CancelJoystickCallback(int32_t uid);

/* Puts every joystick back to its start state (for tests). */
OSTREL_HAL_API void HALSIM_ResetJoystickData(void);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_HAL_JOYSTICK_H */
