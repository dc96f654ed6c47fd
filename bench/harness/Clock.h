// Clock.h: CLOCK_MONOTONIC in nanoseconds, the clock the HAL stamps events
// with (shared by every process on the machine).
#pragma once

#include <time.h>

#include <cstdint>

namespace bench {

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace bench
