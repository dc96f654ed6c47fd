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
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto::cli {

std::string RecordingHeader(std::string_view prefix, std::string_view started);
std::string RecordingLine(double seconds, bool snapshot, std::string_view key, const Value& value);

// No line zelto record writes is longer than a frame: a longer one is refused
// there, before it fills memory (an endless line, /dev/zero).
inline constexpr size_t kMaxRecordingLineBytes = kMaxFrameBytes;
// The longest a recording, or its playing at some --speed, may last: a time
// stamp past it is a broken file, not a wait anyone means (about 115 days).
inline constexpr double kMaxRecordingSeconds = 1e7;

struct RecordedWrite {
  double seconds = 0;
  bool snapshot = false;
  size_t line = 0;
  RemoteWrite write;
};

struct Recording {
  std::string prefix;   // from the header
  std::string started;  // from the header, as written (UTC)
  std::vector<RecordedWrite> writes;
  // The last line when it is cut short (no newline, and not whole JSON):
  // record stopped while writing it. The lines before it are played.
  size_t cutLine = 0;
};

// Every write of a recording, checked as the server would check it, or
// nothing with the first problem in *error and its line number in *line.
// Blank lines are skipped.
std::optional<Recording> ParseRecording(std::istream& in, std::string* error, size_t* line);

// The writes to play for a start `from` seconds in, of the entries under
// `prefix`: first each entry's last value up to `from` (the snapshot
// included), as one snapshot at 0, then the later changes, their times
// counted from `from`. Line numbers stay those of the file.
std::vector<RecordedWrite> PlayedFrom(const std::vector<RecordedWrite>& writes, std::string_view prefix,
                                      double from);

// Appends whole lines to a file descriptor. A write that fails part way (a
// full disk) is taken back to the end of the last whole line in a regular
// file, so that the file never ends in a cut line; in a pipe it cannot be,
// and play skips a cut last line.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  // Writes `line` and a newline; false once a write failed, with error().
  bool Write(std::string_view line);
  int error() const { return m_error; }  // errno of the failed write; 0 while none failed
  size_t lines() const { return m_lines; }

 private:
  const int m_fd;
  bool m_regular = false;
  long long m_end = 0;  // where the last whole line ends, in a regular file
  int m_error = 0;
  size_t m_lines = 0;
};

}  // namespace zelto::cli
