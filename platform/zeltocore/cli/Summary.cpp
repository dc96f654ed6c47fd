// Summary.cpp: zelto play --summary, what a recording holds, read without a
// server.
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Text.h"

namespace zelto::cli {

namespace {

// Reduces a loaded recording to counts per key and overall totals, then prints them as one JSON
// object or as a headline followed by a line per key. RunSummary makes a single pass over the
// writes, filling one KeySummary for each key as it goes, and takes the output lock only when
// counting is done. The keys sit in a std::map, so both forms list them in the same sorted order.
struct KeySummary {
  std::string kind;  // of its last write
  size_t changes = 0;
  bool inSnapshot = false;
};

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

int RunSummary(const Recording& recording, const std::string& path, bool json) {
  const std::vector<RecordedWrite>* writes = &recording.writes;
  std::map<std::string, KeySummary> keys;
  size_t snapshot = 0;
  size_t changes = 0;
  for (const RecordedWrite& w : *writes) {
    KeySummary& k = keys[w.write.key];
    k.kind = zelto::KindName(w.write.value->type());
    // A snapshot write is not a change: a key with one snapshot write and two later ones ends with
    // changes 2 and inSnapshot true.
    if (w.snapshot) {
      k.inSnapshot = true;
      ++snapshot;
    } else {
      ++k.changes;
      ++changes;
    }
  }
  // The last write's time stands for the length, which relies on the writes being in time order.
  // The empty case is split off because back() needs an element.
  const double duration = writes->empty() ? 0 : writes->back().seconds;
  drivora::MutexLock lock(g_outMutex);
  if (json) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [key, k] : keys)
      entries.push_back({{"key", key}, {"kind", k.kind}, {"changes", k.changes}, {"snapshot", k.inSnapshot}});
    const nlohmann::json j = {{"file", path},
                              {"started", recording.started},
                              {"prefix", recording.prefix},
                              {"duration", duration},
                              {"snapshot", snapshot},
                              {"changes", changes},
                              {"keys", keys.size()},
                              {"entries", entries}};
    // With the replace handler, ill-formed UTF-8 in a key or the path becomes U+FFFD; the default
    // handler would throw.
    PrintLine(stdout, PrintableJson(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return kOk;
  }
  PrintLine(stdout, Printable(path) + ": started " + Printable(recording.started) + ", prefix \"" +
                        Printable(recording.prefix) + "\", " + Seconds(duration) + " s, " +
                        std::to_string(keys.size()) + " keys, " + std::to_string(snapshot) +
                        " in the snapshot, " + std::to_string(changes) + " changes");
  for (const auto& [key, k] : keys)
    PrintLine(stdout, Printable(key) + " " + k.kind + " " + std::to_string(k.changes) +
                          (k.inSnapshot ? "" : " (not in the snapshot)"));
  return kOk;
}

}  // namespace zelto::cli
