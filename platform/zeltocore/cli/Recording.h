// Recording.h: the file `zelto record` writes and `zelto play` reads.
//
// JSON lines: a header, then one line per entry of the snapshot, then one
// per change, each with its time in seconds since the recording began and
// the entry as the protocol encodes it:
//   {"recording":"zelto","version":1,"prefix":"/sim/","started":"2025-05-01T10:00:00.000Z"}
//   {"t":0,"snapshot":true,"key":"/sim/a","kind":"double","value":1.0}
//   {"t":1.250113,"key":"/sim/a","kind":"double","value":2.0}
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto::cli {

std::string RecordingHeader(std::string_view prefix, std::string_view started);
std::string RecordingLine(double seconds, bool snapshot, std::string_view key, const Value& value);

struct RecordedWrite {
  double seconds = 0;
  bool snapshot = false;
  size_t line = 0;
  RemoteWrite write;
};

// Every write of a recording, checked as the server would check it, or
// nothing with the first problem in *error and its line number in *line.
// Blank lines are skipped.
std::optional<std::vector<RecordedWrite>> ParseRecording(std::istream& in, std::string* error, size_t* line);

}  // namespace zelto::cli
