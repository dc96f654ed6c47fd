// Record.cpp: zelto record.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "McapRecording.h"
#include "Output.h"
#include "Text.h"

namespace zelto::cli {

int OpenRecordingOutput(const std::string& path) {
  if (path == "-") return STDOUT_FILENO;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    ReportError(error::kCannotWrite, "cannot write " + Printable(path) + ": " + std::strerror(errno),
                {{"file", path}});
  return fd;
}

// Each line goes out whole in one write of its own, so that a failure (a
// full disk) is known at the line it cut and leaves none cut behind.
int RunRecord(Session& s, const std::string& path, const std::string& prefix, double duration, Waiter& waiter,
              bool mcap) {
  if (mcap) return RunRecordMcap(s, path, prefix, duration, waiter);
  const bool toStdout = path == "-";
  const int fd = OpenRecordingOutput(path);
  if (fd < 0) return kUsage;
  LineWriter out(fd);  // guarded by g_outMutex once the listener runs
  auto failed = [&]() REQUIRES(g_outMutex) {
    PrintError(error::kCannotWrite,
               "cannot write " + Printable(path) + ": " + std::strerror(out.error()) + " (" +
                   std::to_string(out.lines()) + " whole lines written)",
               {{"file", path}, {"lines", out.lines()}});
    if (!toStdout) ::close(fd);
    return kUsage;
  };
  const Clock::time_point start = Clock::now();
  if (!out.Write(RecordingHeader(prefix, UtcNow()))) {
    drivora::MutexLock lock(g_outMutex);
    return failed();
  }
  // The current values are delivered first, then every change, in order.
  auto listener = zelto::AddPrefixListener(
      s.inst, prefix,
      [&](const zelto::EntryNotification& n) {
        const bool snapshot = (n.flags & ZELTO_NOTIFY_IMMEDIATE) != 0;
        const double t = snapshot ? 0 : std::chrono::duration<double>(Clock::now() - start).count();
        drivora::MutexLock lock(g_outMutex);
        if (out.error() == 0 && !out.Write(RecordingLine(t, snapshot, n.name, *n.value))) waiter.Done();
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW | ZELTO_NOTIFY_IMMEDIATE);
  std::optional<Clock::time_point> deadline;
  if (duration > 0)
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  int rc = kOk;
  if (!WatchConnection(s, waiter) || waiter.Wait(deadline) == Waiter::kLost) rc = ReportLost(s);
  zelto::RemoveEntryListener(listener);
  drivora::MutexLock lock(g_outMutex);
  if (out.error() != 0) return failed();
  if (!toStdout && ::close(fd) != 0) {
    PrintError(error::kCannotWrite, "cannot write " + Printable(path) + ": " + std::strerror(errno),
               {{"file", path}});
    return kUsage;
  }
  return rc;
}

}  // namespace zelto::cli
