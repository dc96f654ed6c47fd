// ProbeFile.h: the file the probe writes when it is unloaded and the harness
// reads: the one definition of its format, for both.
//
// Format: a header {magic "DRVPROB1", uint64 kept, uint64 dropped}, then
// `kept` Events (little-endian, native layout: writer and reader run on the
// same machine). Header-only, and without inline variables or function-local
// statics: g++ makes those unique symbols, which would keep the probe from
// being unloaded and so from writing its file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench::probe {

// One HAL driver-station event: `call` holds a HALSIM_DriverStationCall.
struct Event {
  int32_t call;
  int32_t intValue;
  int64_t monotonicNs;
};
static_assert(sizeof(Event) == 16);

constexpr char kMagic[8] = {'D', 'R', 'V', 'P', 'R', 'O', 'B', '1'};

// Writes the file under path + ".part" and renames it into place only when
// complete, so a reader never sees half a file. False with *error on failure.
inline bool WriteFile(const std::string& path, const Event* events, uint64_t kept, uint64_t dropped,
                      std::string* error) {
  const std::string tmp = path + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + tmp;
    return false;
  }
  bool ok = std::fwrite(kMagic, sizeof kMagic, 1, f) == 1 && std::fwrite(&kept, sizeof kept, 1, f) == 1 &&
            std::fwrite(&dropped, sizeof dropped, 1, f) == 1 &&
            (kept == 0 || std::fwrite(events, sizeof(Event), kept, f) == kept);
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "writing " + path + " failed";
    return false;
  }
  return true;
}

// Reads a whole file; false with *error when it is missing, not a probe
// file, or shorter than its header says.
inline bool ReadFile(const std::string& path, std::vector<Event>* events, uint64_t* dropped,
                     std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "no probe file " + path + " (was the probe loaded and the simulator stopped cleanly?)";
    return false;
  }
  char magic[sizeof kMagic];
  uint64_t kept = 0;
  bool ok = std::fread(magic, sizeof magic, 1, f) == 1 && std::memcmp(magic, kMagic, sizeof magic) == 0 &&
            std::fread(&kept, sizeof kept, 1, f) == 1 && std::fread(dropped, sizeof *dropped, 1, f) == 1;
  if (!ok) {
    std::fclose(f);
    *error = "bad probe file " + path;
    return false;
  }
  events->resize(kept);
  ok = kept == 0 || std::fread(events->data(), sizeof(Event), kept, f) == kept;
  std::fclose(f);
  if (!ok) *error = "short probe file " + path;
  return ok;
}

}  // namespace bench::probe
