// Probe.cpp: a host extension for the benchmarks that records every HAL
// driver-station event (call, value, CLOCK_MONOTONIC time) in memory and
// writes them to the file named by DRIVORA_PROBE_OUT when it is unloaded.
//
// The callback only claims a slot with one atomic add and fills it, so the
// probe adds next to nothing to the calls it watches. The buffer is reserved
// but never touched before use, so it costs resident memory only for the
// events actually recorded. Events past the capacity are counted, not kept.
// The file's format is in ProbeFile.h.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ProbeFile.h"
#include "ostrelHal/DriverStation.h"

namespace {

using bench::probe::Event;

constexpr uint64_t kDefaultCapacity = 1u << 21;

class Probe {
 public:
  ~Probe() { Finish(); }

  int Start() {
    const char* out = std::getenv("DRIVORA_PROBE_OUT");
    if (out == nullptr || *out == '\0') {
      std::fprintf(stderr, "drivora probe: DRIVORA_PROBE_OUT is not set; recording nothing\n");
      return 0;
    }
    m_path = out;
    uint64_t capacity = kDefaultCapacity;
    if (const char* c = std::getenv("DRIVORA_PROBE_CAPACITY")) capacity = std::strtoull(c, nullptr, 10);
    if (capacity == 0) capacity = kDefaultCapacity;
    // new[] of a trivial type leaves the pages untouched until written.
    m_records.reset(new Event[capacity]);
    m_capacity = capacity;
    m_uid = HALSIM_RegisterDriverStationCallback(&Probe::OnEvent, this);
    return m_uid > 0 ? 0 : 1;
  }

 private:
  static void OnEvent(void* param, const HALSIM_DriverStationEvent* event) {
    auto* self = static_cast<Probe*>(param);
    const uint64_t slot = self->m_next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= self->m_capacity) return;
    self->m_records[slot] = Event{static_cast<int32_t>(event->call), event->intValue, event->monotonicNs};
  }

  void Finish() {
    if (m_uid <= 0) return;
    // When this returns no callback is running, so every claimed slot is
    // filled.
    HALSIM_CancelDriverStationCallback(m_uid);
    m_uid = 0;
    const uint64_t claimed = m_next.load();
    const uint64_t kept = claimed < m_capacity ? claimed : m_capacity;
    const uint64_t dropped = claimed - kept;
    std::string error;
    if (!bench::probe::WriteFile(m_path, m_records.get(), kept, dropped, &error))
      std::fprintf(stderr, "drivora probe: %s\n", error.c_str());
  }

  std::string m_path;                  // set by Start, then constant
  std::unique_ptr<Event[]> m_records;  // set by Start, then constant
  uint64_t m_capacity = 0;             // set by Start, then constant
  std::atomic<uint64_t> m_next{0};     // next free slot
  int32_t m_uid = 0;                   // the HAL registration; host thread only
};

Probe g_probe;

}  // namespace

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) { return g_probe.Start(); }
