// Play.cpp: zelto play, and the check of its recording before it connects.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "Commands.h"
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
constexpr size_t kWriteChunkBytes = 24 * 1024;
static_assert(kWriteChunkBytes * 2 < kMaxClientFrameBytes);

// How messages name a recording: `-` is standard input, as for record.
std::string RecordingName(const std::string& path) {
  return path == "-" ? "standard input" : Printable(path);
}

// Writes that go out together: those of one recorded instant (the snapshot,
// a batch of changes), cut to what fits one set message.
std::vector<std::vector<const RecordedWrite*>> Groups(const std::vector<RecordedWrite>& all) {
  std::vector<std::vector<const RecordedWrite*>> groups;
  size_t bytes = 0;
  for (const auto& w : all) {
    const size_t size =
        w.write.key.size() + 64 + (w.write.value->IsString() ? 6 * w.write.value->GetString().size() : 0);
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
std::optional<std::vector<RecordedWrite>> LoadMcap(std::istream& in, const std::string& name) {
  std::string bytes;
  std::string block(1 << 20, '\0');
  while (bytes.size() <= kMaxMcapBytes && in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    bytes.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  if (bytes.size() > kMaxMcapBytes) {
    std::fprintf(stderr, "zelto: %s: larger than %zu MiB, the most play reads\n", name.c_str(),
                 kMaxMcapBytes >> 20);
    return std::nullopt;
  }
  std::string error;
  size_t skipped = 0;
  auto recording = ParseMcapRecording(bytes, &error, &skipped);
  if (!recording) {
    std::fprintf(stderr, "zelto: %s: %s\n", name.c_str(), Printable(error).c_str());
    return std::nullopt;
  }
  if (skipped > 0)
    std::fprintf(stderr,
                 "zelto: %s: skipping %zu messages that are not JSON values of a key (of %zu messages)\n",
                 name.c_str(), skipped, skipped + recording->writes.size());
  return std::move(recording->writes);
}

}  // namespace

int RunPlay(Session& s, const std::vector<RecordedWrite>& recorded, const PlayOptions& o, Waiter& waiter) {
  const auto groups = Groups(recorded);
  std::set<std::string> readOnly;
  size_t skipped = 0;
  size_t sent = 0;
  int rc = kOk;
  if (!WatchConnection(s, waiter)) return ReportLost(s);
  auto stopped = [&](const char* why, size_t line) {
    std::fprintf(stderr, "zelto: play %s at line %zu of %s: %zu of %zu recorded writes sent\n", why, line,
                 RecordingName(o.path).c_str(), sent, recorded.size());
  };
  do {
    sent = 0;
    const Clock::time_point start = Clock::now();
    for (const auto& group : groups) {
      const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(group.front()->seconds / o.speed));
      switch (waiter.Wait(at)) {
        case Waiter::kDeadline:
          break;
        case Waiter::kLost:
          ReportLost(s);
          stopped("stopped", group.front()->line);
          return kNoServer;
        default:
          stopped("interrupted", group.front()->line);
          return kInterrupted;
      }
      std::vector<zelto::RemoteWrite> writes;
      for (const auto* w : group) {
        if (readOnly.count(w->write.key)) {
          ++skipped;
        } else {
          writes.push_back(w->write);
        }
      }
      if (writes.empty()) continue;
      zelto::WriteResult result;
      if (!s.client->Write(writes, kSyncWait, &result)) {
        ReportLost(s);
        stopped("stopped", group.front()->line);
        return kNoServer;
      }
      sent += writes.size() - result.refused;
      const int wrote = ReportWrite(result, [&](const zelto::ServerError& e) {
        if (e.code != zelto::code::kReadOnly) return false;
        if (readOnly.insert(e.key).second)
          std::fprintf(stderr, "zelto: play: skipping %s: read-only\n", Printable(e.key).c_str());
        ++skipped;
        return true;
      });
      if (wrote == kNoServer || (wrote == kSettledElsewhere && rc == kOk)) rc = wrote;
    }
  } while (o.loop);
  if (skipped > 0)
    std::fprintf(stderr, "zelto: play: %zu recorded writes of %zu read-only entries skipped\n", skipped,
                 readOnly.size());
  return rc;
}

// The recording checked whole, or nothing when it is refused (said on
// stderr); a cut last line is left out with a warning.
std::optional<std::vector<RecordedWrite>> LoadRecording(const PlayOptions& o) {
  std::ifstream file;
  if (o.path != "-") {
    file.open(o.path);
    if (!file) {
      std::fprintf(stderr, "zelto: cannot read %s: %s\n", Printable(o.path).c_str(), std::strerror(errno));
      return std::nullopt;
    }
  }
  std::istream& in = o.path == "-" ? std::cin : file;
  const std::string name = RecordingName(o.path);
  if (in.peek() == static_cast<unsigned char>(mcap::kMagic[0])) return LoadMcap(in, name);
  std::string error;
  size_t line = 0;
  auto recording = ParseRecording(in, &error, &line);
  if (!recording) {
    std::fprintf(stderr, "zelto: %s:%zu: %s\n", name.c_str(), line, Printable(error).c_str());
    return std::nullopt;
  }
  if (recording->cutLine != 0)
    std::fprintf(stderr,
                 "zelto: %s:%zu: warning: the last line is cut short (its recording stopped while writing "
                 "it); playing the lines before it\n",
                 name.c_str(), recording->cutLine);
  // Past the limit a wait would be no one's intent (and no clock's range).
  const double lasts = recording->writes.empty() ? 0 : recording->writes.back().seconds / o.speed;
  if (!(lasts <= kMaxRecordingSeconds)) {
    std::fprintf(stderr, "zelto: %s: at --speed %g it would play for %g s, past the longest, %g s\n",
                 name.c_str(), o.speed, lasts, kMaxRecordingSeconds);
    return std::nullopt;
  }
  return std::move(recording->writes);
}

}  // namespace zelto::cli
