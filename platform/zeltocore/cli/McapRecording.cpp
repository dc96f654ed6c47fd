// McapRecording.cpp: MCAP recordings written from the table's changes and
// read back as writes.
#include "McapRecording.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Mcap.h"
#include "Output.h"
#include "Text.h"
#include "drivora/version.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// Records table changes as MCAP messages, and turns an MCAP file back into timed writes. While
// recording, a listener callback feeds one mcap::Writer under g_outMutex until the deadline
// passes, a write fails or the connection is lost; then the listener is removed and the file
// finished. On the way back, messages are sorted by log time, and those that cannot be played are
// counted and left out.
uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

ZELTO_Type KindOfSchema(std::string_view name) {
  for (ZELTO_Type t : {ZELTO_BOOLEAN, ZELTO_DOUBLE, ZELTO_STRING, ZELTO_BOOLEAN_ARRAY, ZELTO_DOUBLE_ARRAY})
    if (name == ValueMessageSchemaName(t)) return t;
  return ZELTO_UNASSIGNED;
}

}  // namespace

int RunRecordMcap(Session& s, const std::string& path, const std::string& prefix, double duration,
                  Waiter& waiter) {
  const bool toStdout = path == "-";
  const int fd = OpenRecordingOutput(path);
  if (fd < 0) return kUsage;
  mcap::Writer out(fd);  // guarded by g_outMutex once the listener runs
  auto failed = [&]() REQUIRES(g_outMutex) {
    PrintError(error::kCannotWrite,
               "cannot write " + Printable(path) + ": " + std::strerror(out.error()) + " (" +
                   std::to_string(out.messages()) + " messages recorded)",
               {{"file", path}, {"messages", out.messages()}});
    if (!toStdout) ::close(fd);
    return kUsage;
  };
  const Clock::time_point start = Clock::now();
  const uint64_t startNs = NowNs();
  {
    drivora::MutexLock lock(g_outMutex);
    if (!out.Start(std::string("zelto ") + DRIVORA_VERSION)) return failed();
  }
  // A chunk goes out at least once a second, so a recorder that is killed
  // loses no more than that.
  Clock::time_point flushed = start;
  auto listener = zelto::AddPrefixListener(
      s.inst, prefix,
      [&](const zelto::EntryNotification& n) {
        const bool snapshot = (n.flags & ZELTO_NOTIFY_IMMEDIATE) != 0;
        const ZELTO_Type kind = n.value->type();
        drivora::MutexLock lock(g_outMutex);
        if (out.error() != 0) return;
        auto channel =
            out.Channel(n.name, "json", ValueMessageSchemaName(kind), "jsonschema", ValueMessageSchema(kind));
        if (!channel) {
          // Running out of ids is not a write error: this change is dropped with a warning and the
          // recording goes on.
          if (out.error() == 0)
            PrintWarning(warning::kNoChannelLeft, "record: no channel left for " + Printable(n.name),
                         {{"key", n.name}});
          if (out.error() != 0) waiter.Done();
          return;
        }
        // Values that were already in the table all get the start time. ParseMcapRecording relies
        // on that: it marks the messages bearing the earliest time as the snapshot.
        if (!out.Message(*channel, snapshot ? startNs : NowNs(), FormatValueMessage(*n.value)))
          return waiter.Done();
        if (Clock::now() - flushed > std::chrono::seconds(1)) {
          flushed = Clock::now();
          if (!out.Flush()) waiter.Done();
        }
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW | ZELTO_NOTIFY_IMMEDIATE);
  std::optional<Clock::time_point> deadline;
  if (duration > 0)
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  int rc = kOk;
  if (!WatchConnection(s, waiter) || waiter.Wait(deadline) == Waiter::kLost) rc = ReportLost(s);
  // Comes before the lock is taken, because the callback takes g_outMutex too, and before the
  // return, because the callback refers to locals of this function.
  zelto::RemoveEntryListener(listener);
  drivora::MutexLock lock(g_outMutex);
  // Also fails when a write failed earlier in the callback, so that error is reported here and
  // takes precedence over a lost connection.
  if (!out.Finish()) return failed();
  // Closing can bring up a write error that was held back until then, so its result counts too.
  if (!toStdout && ::close(fd) != 0) {
    PrintError(error::kCannotWrite, "cannot write " + Printable(path) + ": " + std::strerror(errno),
               {{"file", path}});
    return kUsage;
  }
  return rc;
}

std::optional<Recording> ParseMcapRecording(std::string_view file, std::string* error, size_t* skipped) {
  *skipped = 0;
  auto messages = mcap::Read(file, error);
  if (!messages) return std::nullopt;
  // Stable, so messages with the same time, such as the snapshot's, keep their order in the file.
  std::stable_sort(messages->begin(), messages->end(),
                   [](const mcap::Message& a, const mcap::Message& b) { return a.logTimeNs < b.logTimeNs; });
  Recording recording;
  const uint64_t first = messages->empty() ? 0 : messages->front().logTimeNs;
  size_t number = 0;
  for (const mcap::Message& m : *messages) {
    // Counts skipped messages too, so a write's line is its place among all messages in time
    // order.
    ++number;
    if (m.messageEncoding != "json" || CheckKey(m.topic)) {
      ++*skipped;
      continue;
    }
    std::string why;
    auto value = ParseValueMessage(m.data, KindOfSchema(m.schemaName), &why);
    if (!value) {
      ++*skipped;
      continue;
    }
    RecordedWrite w;
    // Seconds since the earliest message: with first at 1000000000, a time of 2500000000 gives
    // 1.5. The sort makes first the smallest, so the unsigned difference cannot wrap.
    w.seconds = static_cast<double>(m.logTimeNs - first) / 1e9;
    w.snapshot = m.logTimeNs == first;
    w.line = number;
    w.write = RemoteWrite{m.topic, std::move(value)};
    recording.writes.push_back(std::move(w));
  }
  return recording;
}

}  // namespace zelto::cli
