// Play.cpp: zelto play, and the check of its recording before it connects.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Mcap.h"
#include "McapRecording.h"
#include "Output.h"
#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// Well within one set message even for long strings written with escapes.
constexpr size_t kWriteChunkEntries = kMaxEntriesPerMessage / 2;
// Measured by the estimate in Groups, not by the encoded frame; the assert keeps twice this under
// the largest client frame, so an estimate that is somewhat low still fits.
constexpr size_t kWriteChunkBytes = 24 * 1024;
static_assert(kWriteChunkBytes * 2 < kMaxClientFrameBytes);

// How messages name a recording: `-` is standard input, as for record.
std::string RecordingName(const std::string& path) {
  return path == "-" ? "standard input" : Printable(path);
}

// Writes that go out together: those of one recorded instant (the snapshot,
// a batch of changes), cut to what fits one set message.
std::vector<std::vector<const RecordedWrite*>> Groups(const std::vector<RecordedWrite>& all) {
  // The groups hold pointers into `all`, which must outlive them and must not be resized
  // meanwhile. Only neighbours are joined, so the writes keep their recorded order.
  std::vector<std::vector<const RecordedWrite*>> groups;
  size_t bytes = 0;
  for (const auto& w : all) {
    const size_t size =
        w.write.key.size() + 64 + (w.write.value->IsString() ? 6 * w.write.value->GetString().size() : 0);
    // Comparing with the group's first write is enough, as the whole group shares its time and
    // snapshot mark. The limits only decide about joining: a write larger than kWriteChunkBytes
    // still goes out, in a group of its own.
    const bool together = !groups.empty() && groups.back().front()->seconds == w.seconds &&
                          groups.back().front()->snapshot == w.snapshot &&
                          groups.back().size() < kWriteChunkEntries && bytes + size <= kWriteChunkBytes;
    if (!together) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(&w);
    bytes += size;
  }
  return groups;
}

// An MCAP file, read whole (no JSON line starts with its magic's first byte).
std::optional<Recording> LoadMcap(std::istream& in, const std::string& path, const std::string& name) {
  std::string bytes;
  std::string block(1 << 20, '\0');
  // The size is tested between blocks, so an endless input stops at most one 1 MiB block past the
  // limit. A short last read fails the stream, but gcount still gives the bytes that came, and
  // they are appended before the loop ends.
  while (bytes.size() <= kMaxMcapBytes && in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    bytes.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  if (bytes.size() > kMaxMcapBytes) {
    ReportError(error::kBadRecording,
                name + ": larger than " + std::to_string(kMaxMcapBytes >> 20) + " MiB, the most play reads",
                {{"file", path}});
    return std::nullopt;
  }
  std::string error;
  size_t skipped = 0;
  auto recording = ParseMcapRecording(bytes, &error, &skipped);
  if (!recording) {
    ReportError(error::kBadRecording, name + ": " + Printable(error), {{"file", path}});
    return std::nullopt;
  }
  // `writes` holds only the messages that were kept, so the total adds the skipped ones back: 3
  // skipped and 97 kept make 100.
  if (skipped > 0)
    ReportWarning(warning::kNotAKey,
                  name + ": skipping " + std::to_string(skipped) +
                      " messages that are not JSON values of a key (of " +
                      std::to_string(skipped + recording->writes.size()) + " messages)",
                  {{"file", path}, {"skipped", skipped}});
  return recording;
}

}  // namespace

// Waits for each group's instant, then sends it and waits up to kSyncWait for the answer. A lost
// connection or a stop signal ends the run at once; refused and settled writes only change the
// exit status, and playing goes on.
int RunPlay(Session& s, const std::vector<RecordedWrite>& recorded, const PlayOptions& o, Waiter& waiter) {
  const auto groups = Groups(recorded);
  std::set<std::string> readOnly;
  size_t skipped = 0;
  size_t sent = 0;
  int rc = kOk;
  // Must come before the first Wait, which would otherwise not be woken by the connection's loss.
  if (!WatchConnection(s, waiter)) return ReportLost(s);
  auto where = [&](const char* why, size_t line) {
    return std::string("play ") + why + " at line " + std::to_string(line) + " of " + RecordingName(o.path) +
           ": " + std::to_string(sent) + " of " + std::to_string(recorded.size()) + " recorded writes sent";
  };
  auto progress = [&](size_t line) { return nlohmann::json{{"line", line}, {"sent", sent}}; };
  auto lost = [&](size_t line) {
    ReportLost(s, "; " + where("stopped", line));
    return kNoServer;
  };
  do {
    sent = 0;
    // Every deadline counts from the start of its pass, not from the previous send, so slow
    // answers do not add up. At speed 2 a write recorded at 3 s is due 1.5 s after `start`.
    const Clock::time_point start = Clock::now();
    for (const auto& group : groups) {
      const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(group.front()->seconds / o.speed));
      // A deadline already past still looks at the pending signals, so a stop or a loss is noticed
      // even when playing runs late.
      switch (waiter.Wait(at)) {
        case Waiter::kDeadline:
          break;
        case Waiter::kLost:
          return lost(group.front()->line);
        default:
          ReportError(error::kInterrupted, where("interrupted", group.front()->line),
                      progress(group.front()->line));
          return kInterrupted;
      }
      std::vector<zelto::RemoteWrite> writes;
      for (const auto* w : group) {
        // A key once refused as read-only is not sent again, in later passes of a loop either; its
        // writes are only counted.
        if (readOnly.count(w->write.key)) {
          ++skipped;
        } else {
          writes.push_back(w->write);
        }
      }
      if (writes.empty()) continue;
      zelto::WriteResult result;
      if (!s.client->Write(writes, kSyncWait, &result)) return lost(group.front()->line);
      // Refused writes do not count as sent: 5 writes with 2 refused add 3.
      sent += writes.size() - result.refused;
      // Returning true takes a read-only refusal out of ReportWrite's hands, while other refusals
      // stay with it. g_outMutex is already held here, hence PrintWarning.
      const int wrote = ReportWrite(result, [&](const zelto::ServerError& e) REQUIRES(g_outMutex) {
        if (e.code != zelto::code::kReadOnly) return false;
        // insert tells whether the key is new, so each key is warned about once even when one
        // group writes it twice.
        if (readOnly.insert(e.key).second)
          PrintWarning(warning::kReadOnlySkipped, "play: skipping " + Printable(e.key) + ": read-only",
                       {{"key", e.key}});
        ++skipped;
        return true;
      });
      // kNoServer replaces any earlier status and stays; kSettledElsewhere is kept only over kOk,
      // and a later clean group clears neither.
      if (wrote == kNoServer || (wrote == kSettledElsewhere && rc == kOk)) rc = wrote;
    }
  } while (o.loop);
  if (skipped > 0)
    ReportWarning(warning::kReadOnlySkipped,
                  "play: " + std::to_string(skipped) + " recorded writes of " +
                      std::to_string(readOnly.size()) + " read-only entries skipped",
                  {{"writes", skipped}, {"entries", readOnly.size()}});
  return rc;
}

// The recording checked whole, or nothing when it is refused (said on
// stderr); a cut last line is left out with a warning.
std::optional<Recording> LoadRecording(const PlayOptions& o) {
  std::ifstream file;
  if (o.path != "-") {
    file.open(o.path);
    if (!file) {
      ReportError(error::kCannotRead, "cannot read " + Printable(o.path) + ": " + std::strerror(errno),
                  {{"file", o.path}});
      return std::nullopt;
    }
  }
  std::istream& in = o.path == "-" ? std::cin : file;
  const std::string name = RecordingName(o.path);
  std::optional<Recording> recording;
  // peek leaves the byte in place for either parser and works on a pipe too. It returns 0 to 255,
  // or a negative value at the end, so the magic's byte must be compared unsigned; empty input
  // goes on to ParseRecording, which refuses it.
  if (in.peek() == static_cast<unsigned char>(mcap::kMagic[0])) {
    recording = LoadMcap(in, o.path, name);
    if (!recording) return std::nullopt;
  } else {
    std::string error;
    size_t line = 0;
    recording = ParseRecording(in, &error, &line);
    if (!recording) {
      ReportError(error::kBadRecording, name + ":" + std::to_string(line) + ": " + Printable(error),
                  {{"file", o.path}, {"line", line}});
      return std::nullopt;
    }
  }
  if (recording->cutLine != 0)
    ReportWarning(warning::kCutLine,
                  name + ":" + std::to_string(recording->cutLine) +
                      ": warning: the last line is cut short (its recording stopped while writing it); "
                      "playing the lines before it",
                  {{"file", o.path}, {"line", recording->cutLine}});
  // Cut before the length check, so only what will be played counts: 8e6 s from 5e6 at speed 0.5
  // lasts 6e6 s and passes, though the whole would take 1.6e7.
  recording->writes = PlayedFrom(recording->writes, o.prefix, o.from);
  const std::vector<RecordedWrite>& writes = recording->writes;
  // Past the limit a wait would be no one's intent (and no clock's range).
  const double lasts = writes.empty() ? 0 : writes.back().seconds / o.speed;
  // Written as a negation so that a NaN, which fails every comparison, is refused as well.
  if (!(lasts <= kMaxRecordingSeconds)) {
    char text[160];
    std::snprintf(text, sizeof text, ": at --speed %g it would play for %g s, past the longest, %g s",
                  o.speed, lasts, kMaxRecordingSeconds);
    ReportError(error::kBadRecording, name + text, {{"file", o.path}});
    return std::nullopt;
  }
  return recording;
}

}  // namespace zelto::cli
