/* DriverStation.h: the simulated driver-station state of the ostrelHal HAL.
 *
 * Conventions:
 *  1. Every function has C linkage and is exported through OSTREL_HAL_API.
 *  2. Flags are HAL_Bool: 0 is false, anything else true; getters return 0 or 1.
 *  3. Every function may be called from any thread at any time; the state is
 *     guarded inside the HAL. A setter stores its value, then calls the
 *     registered callbacks on the caller's thread, outside the HAL's lock, so
 *     a callback may call any getter. Calls made on one thread are reported in
 *     the order they were made.
 *  4. The match time is in milliseconds, as the driver station sends it.
 *  5. Nothing here fails: there are no error codes.
 *  6. An out-parameter (the state a whole-state getter fills) may be null:
 *     the call then does nothing. A pointer a setter reads from may be null
 *     too (Joystick.h says what it stores then).
 */
#ifndef OSTREL_HAL_DRIVER_STATION_H
#define OSTREL_HAL_DRIVER_STATION_H

#include <stdint.h>

#define OSTREL_HAL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HAL_Bool;

/* The driver-station setters. */
OSTREL_HAL_API void HALSIM_SetDriverStationAutonomous(HAL_Bool autonomous);
OSTREL_HAL_API void HALSIM_SetDriverStationTest(HAL_Bool test);
OSTREL_HAL_API void HALSIM_SetDriverStationEnabled(HAL_Bool enabled);
OSTREL_HAL_API void HALSIM_SetDriverStationEStop(HAL_Bool estop);
OSTREL_HAL_API void HALSIM_SetDriverStationFmsAttached(HAL_Bool fmsAttached);
OSTREL_HAL_API void HALSIM_SetDriverStationDsAttached(HAL_Bool dsAttached);
/* 0 to 2: red stations 1 to 3; 3 to 5: blue stations 1 to 3. Stored as given. */
OSTREL_HAL_API void HALSIM_SetDriverStationAllianceStationId(int32_t allianceStationId);
OSTREL_HAL_API void HALSIM_SetDriverStationMatchTime(double matchTimeMs);
/* Announces that a new set of driver-station data is ready. */
OSTREL_HAL_API void HALSIM_NotifyDriverStationNewData(void);

/* The getters. The state starts all zero: disabled, teleoperated, not stopped,
 * nothing attached, station id 0 (red 1), match time 0. */
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationAutonomous(void);
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationTest(void);
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationEnabled(void);
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationEStop(void);
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationFmsAttached(void);
OSTREL_HAL_API HAL_Bool HALSIM_GetDriverStationDsAttached(void);
OSTREL_HAL_API int32_t HALSIM_GetDriverStationAllianceStationId(void);
OSTREL_HAL_API double HALSIM_GetDriverStationMatchTime(void);
/* How many new-data notices have been made since start (or reset). */
OSTREL_HAL_API uint64_t HALSIM_GetDriverStationNewDataCount(void);

/* The whole state as it stood between two setter calls: every store and
 * this read are ordered by one lock, so it never holds some fields from
 * before a call (or a reset) and others from after it. An update of several
 * fields, such as a mode change, is several setter calls, and this read may
 * fall between them; a new-data notice marks the end of one (newDataCount
 * counts them and is read with the rest). The single-field getters take no
 * lock and read each field on its own. */
typedef struct HALSIM_DriverStationState {
  HAL_Bool enabled;
  HAL_Bool autonomous;
  HAL_Bool test;
  HAL_Bool estop;
  HAL_Bool fmsAttached;
  HAL_Bool dsAttached;
  int32_t allianceStationId;
  double matchTimeMs;
  uint64_t newDataCount;
} HALSIM_DriverStationState;
OSTREL_HAL_API void HALSIM_GetDriverStationState(HALSIM_DriverStationState* state);

/* Which call a callback is told of. */
typedef enum HALSIM_DriverStationCall {
  HALSIM_DS_AUTONOMOUS = 1,
  HALSIM_DS_TEST,
  HALSIM_DS_ENABLED,
  HALSIM_DS_ESTOP,
  HALSIM_DS_FMS_ATTACHED,
  HALSIM_DS_DS_ATTACHED,
  HALSIM_DS_ALLIANCE_STATION_ID,
  HALSIM_DS_MATCH_TIME,
  HALSIM_DS_NEW_DATA
} HALSIM_DriverStationCall;

typedef struct HALSIM_DriverStationEvent {
  HALSIM_DriverStationCall call;
  int32_t intValue;    /* flags and station id; 0 for the others */
  double doubleValue;  /* match time; 0 for the others */
  int64_t monotonicNs; /* CLOCK_MONOTONIC when the call was made */
} HALSIM_DriverStationEvent;

/* Called for every setter call and every new-data notice, with the value
 * as stored (a flag as 0 or 1), also when it equals the one stored before. */
typedef void (*HALSIM_DriverStationCallback)(void* param, const HALSIM_DriverStationEvent* event);

/* Registers a callback; returns its uid (> 0), or 0 for a null callback. */
OSTREL_HAL_API int32_t HALSIM_RegisterDriverStationCallback(HALSIM_DriverStationCallback callback,
                                                            void* param);
/* Cancels a callback. When it returns the callback is not running and will
 * not run again, unless it is called from inside that callback. */
OSTREL_HAL_API void HALSIM_CancelDriverStationCallback(int32_t uid);

/* Puts the state back to its start values (for tests); no callback is
 * called. */
OSTREL_HAL_API void HALSIM_ResetDriverStationData(void);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_HAL_DRIVER_STATION_H */
