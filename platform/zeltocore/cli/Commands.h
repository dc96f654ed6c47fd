// Commands.h: zelto's subcommands, one file each (Ls.cpp, Get.cpp, ...).
//
// Each runs on the main thread once Connect succeeded (RunSummary needs no
// server), prints its output under g_outMutex and returns an exit status of
// ExitStatus.h; errors are said through Errors.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Recording.h"
#include "Session.h"

namespace zelto::cli {

// The entries under `prefix`, or their keys alone.
int RunLs(Session& s, const std::string& prefix, bool keysOnly, bool json);

// One entry, or its value alone (raw); kNoEntry with close keys named when
// there is none.
int RunGet(Session& s, const std::string& key, bool raw, bool json);

// Writes KEY VALUE pairs in one set and waits for its ack. Every pair is
// checked first: kUsage, with nothing sent, for a bad one. `kindName` ("" for
// each entry's own kind) is needed for new entries.
int RunSet(Session& s, const std::vector<std::string>& pairs, const std::string& kindName);

struct WatchOptions {
  std::string prefix;
  bool json = false;
  bool initial = false;
  bool timestamps = false;
  std::string format;  // --format; "" for the usual line
  bool changesOnly = false;
  int64_t count = 0;   // 0: no limit
  double timeout = 0;  // seconds; 0: none
};

// Prints each change under the prefix until a stop signal (kOk), the count
// is reached (kOk), the timeout (kTimedOut) or the connection is lost.
int RunWatch(Session& s, const WatchOptions& o, Waiter& waiter);

// True when `format` is one watch --format takes; else false, with why.
bool CheckWatchFormat(const std::string& format, std::string* why);

// The file a recording is written to ("-": standard output, left open by
// the caller), created or emptied; -1 once the failure is reported.
int OpenRecordingOutput(const std::string& path);

// Records the entries under `prefix`, then every change, to `path` ("-":
// standard output) until a stop signal or `duration` seconds (0: none).
// kUsage when the file cannot be written.
// `mcap`: as an MCAP file (McapRecording.h) instead of JSON lines.
int RunRecord(Session& s, const std::string& path, const std::string& prefix, double duration, Waiter& waiter,
              bool mcap = false);

struct PlayOptions {
  std::string path;    // "-": standard input
  std::string prefix;  // only the entries under it
  double from = 0;     // seconds into the recording
  double speed = 1;
  bool loop = false;
  bool summary = false;  // say what would be played, and play nothing
};

// The recording of o.path checked whole, before connecting, and cut to
// o.prefix and o.from (PlayedFrom); nothing, said on stderr, when it is
// refused.
std::optional<Recording> LoadRecording(const PlayOptions& o);

// What `recording` (of `path`, as LoadRecording cut it) holds: its keys,
// their changes and how long it lasts.
int RunSummary(const Recording& recording, const std::string& path, bool json);

// Writes a recording with its original spacing, skipping read-only entries:
// kInterrupted on a stop signal, kNoServer when the connection is lost.
int RunPlay(Session& s, const std::vector<RecordedWrite>& recorded, const PlayOptions& o, Waiter& waiter);

}  // namespace zelto::cli
