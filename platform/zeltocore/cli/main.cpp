// main.cpp: zelto, the command-line client: lists, reads, writes, watches,
// records and replays the entries of a zelto server through a local mirror
// (zelto::Client).
//
// Exit status: 0 success, 1 no such entry, 2 usage error (a bad value or a
// bad recording included), 3 cannot connect or the server refused (token,
// read-only, ...) or the connection was lost, 4 the server took a write but
// its value settled on another one, 5 watch --timeout passed first, 130 play
// interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Recording.h"
#include "Text.h"
#include "drivora/thread_safety.h"
#include "drivora/version.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/token.h"
#include "zelto/zelto.h"

namespace {

using zelto::cli::Printable;
using zelto::cli::PrintableJson;
using zelto::cli::ValueText;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kNoEntry = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kSettledElsewhere = 4;
constexpr int kTimedOut = 5;
constexpr int kInterrupted = 130;

constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr auto kSyncWait = std::chrono::seconds(5);
// Well within one set message even for long strings written with escapes.
constexpr size_t kWriteChunkEntries = zelto::kMaxEntriesPerMessage / 2;
constexpr size_t kWriteChunkBytes = 24 * 1024;
static_assert(kWriteChunkBytes * 2 < zelto::kMaxClientFrameBytes);

drivora::Mutex g_outMutex;  // keeps lines whole when listener and main thread print

// Three stdio calls: a line printed meanwhile by another thread (an error
// handler's, on stderr to the same terminal) could land inside it.
void PrintLine(FILE* out, const std::string& line) REQUIRES(g_outMutex) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string EntryText(const std::string& key, const zelto::Value& value, bool json) {
  if (json) return PrintableJson(zelto::FormatEntry(key, value));
  return Printable(key) + " " + std::string(zelto::KindName(value.type())) + " " + ValueText(value);
}

// The value alone, for $(zelto get --raw KEY): a string as its own bytes,
// escaped only when a terminal reads it.
std::string RawText(const zelto::Value& value, bool json) {
  if (json) return PrintableJson(zelto::FormatValue(value));
  if (value.type() != ZELTO_STRING) return ValueText(value);
  return isatty(STDOUT_FILENO) ? Printable(value.GetString()) : value.GetString();
}

// VALUE as a value of `kind`, or null when it is not one.
std::shared_ptr<zelto::Value> ParseValue(ZELTO_Type kind, const std::string& text, std::string* why) {
  switch (kind) {
    case ZELTO_BOOLEAN:
      if (text == "true" || text == "1") return zelto::Value::MakeBoolean(true);
      if (text == "false" || text == "0") return zelto::Value::MakeBoolean(false);
      *why = "a boolean is true, false, 1 or 0";
      return nullptr;
    case ZELTO_DOUBLE: {
      if (text == "NaN") return zelto::Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return zelto::Value::MakeDouble(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return zelto::Value::MakeDouble(-std::numeric_limits<double>::infinity());
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        *why = "not a number (use NaN, Infinity or -Infinity for those)";
        return nullptr;
      }
      return zelto::Value::MakeDouble(d);
    }
    case ZELTO_STRING:
      if (text.size() > zelto::kMaxStringBytes) {
        *why = "strings are limited to " + std::to_string(zelto::kMaxStringBytes) + " bytes";
        return nullptr;
      }
      return zelto::Value::MakeString(text);
    case ZELTO_BOOLEAN_ARRAY:
    case ZELTO_DOUBLE_ARRAY:
      return zelto::ParseValue(kind, text, why);
    default:
      *why = "unknown kind";
      return nullptr;
  }
}

// Edit distance of a and b in bytes, or more than `limit` once it is sure to be.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t best = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
      best = std::min(best, row[j]);
    }
    if (best > limit) return limit + 1;
  }
  return row[b.size()];
}

// "; did you mean K?" naming the entries closest to `key`, or nothing. A
// shell may have eaten or doubled a trailing '?' (a glob character), or a
// letter may be wrong: a key within two edits counts as close.
std::string DidYouMean(ZELTO_Inst inst, const std::string& key) {
  constexpr size_t kLimit = 2;
  std::vector<std::pair<size_t, std::string>> close;
  for (const zelto::EntryInfo& e : zelto::GetEntries(inst, "")) {
    const size_t d = EditDistance(key, e.name, kLimit);
    if (d <= kLimit && d * 4 < key.size()) close.emplace_back(d, e.name);
  }
  if (close.empty()) return {};
  std::sort(close.begin(), close.end());
  if (close.size() > 3) close.resize(3);
  std::string text = "; did you mean ";
  for (size_t i = 0; i < close.size(); ++i) {
    if (i > 0) text += i + 1 == close.size() ? " or " : ", ";
    text += Printable(close[i].second);
  }
  return text + "?";
}

// Blocks the main thread until a stop signal, the loss of the connection,
// Done() from another thread or a deadline. The signals must be blocked in
// every thread (see main).
class Waiter {
 public:
  enum End { kStopped, kLost, kDone, kDeadline };

  Waiter() : m_main(pthread_self()) {}
  static void Block() {
    sigset_t signals = Signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  void Done() { pthread_kill(m_main, SIGUSR2); }
  void Lost() { pthread_kill(m_main, SIGUSR1); }

  End Wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    const sigset_t signals = Signals();
    for (;;) {
      int sig = 0;
      if (!deadline) {
        if (sigwait(&signals, &sig) != 0) continue;
      } else {
        const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig < 0) {
          if (errno == EAGAIN) return kDeadline;
          continue;  // EINTR
        }
      }
      if (sig == SIGUSR1) return kLost;
      if (sig == SIGUSR2) return kDone;
      return kStopped;
    }
  }

 private:
  static sigset_t Signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
    return signals;
  }
  const pthread_t m_main;
};

struct Session {
  ZELTO_Inst inst = 0;
  std::unique_ptr<zelto::Client> client;
};

int Connect(Session& s, const std::string& url, const std::string& token, bool console) {
  s.inst = zelto::CreateInstance();
  zelto::ClientOptions options;
  options.url = url;
  options.token = token;
  options.name = "zelto-cli";
  options.reconnect = false;
  options.console = console;
  s.client = std::make_unique<zelto::Client>(s.inst, options);
  s.client->SetErrorHandler([](const zelto::ServerError& e) {
    drivora::MutexLock lock(g_outMutex);
    std::fprintf(stderr, "zelto: server error %s%s%s: %s\n", Printable(e.code).c_str(),
                 e.key.empty() ? "" : " for ", Printable(e.key).c_str(), Printable(e.message).c_str());
  });
  s.client->Start();
  if (!s.client->WaitForSnapshot(kConnectWait)) {
    std::string why = s.client->GetLastError();
    std::fprintf(stderr, "zelto: cannot connect to %s: %s\n", Printable(url).c_str(),
                 why.empty() ? "timed out" : Printable(why).c_str());
    return kNoServer;
  }
  return kOk;
}

// Lets `waiter` hear of the connection's loss; false when it is lost already.
bool WatchConnection(Session& s, Waiter& waiter) {
  s.client->SetConnectionHandler([&waiter](bool connected) {
    if (!connected) waiter.Lost();
  });
  return s.client->IsConnected();
}

int ReportLost(Session& s) {
  std::string why = s.client->GetLastError();
  drivora::MutexLock lock(g_outMutex);
  std::fprintf(stderr, "zelto: connection lost%s%s\n", why.empty() ? "" : ": ", Printable(why).c_str());
  return kNoServer;
}

// Prints what the server did with a write: refusals (exit 3) and settled
// values (exit 4). `skip` may take refusals the caller handles itself.
int ReportWrite(const zelto::WriteResult& result,
                const std::function<bool(const zelto::ServerError&)>& skip = nullptr) {
  drivora::MutexLock lock(g_outMutex);
  int rc = kOk;
  for (const zelto::ServerError& e : result.errors) {
    if (skip && skip(e)) continue;
    std::fprintf(stderr, "zelto: refused: %s%s%s: %s\n", Printable(e.code).c_str(),
                 e.key.empty() ? "" : " for ", Printable(e.key).c_str(), Printable(e.message).c_str());
    rc = kNoServer;
  }
  if (rc == kOk && result.refused != 0 && result.errors.empty()) rc = kNoServer;
  for (const auto& settled : result.settled) {
    std::fprintf(stderr, "zelto: %s settled on %s %s%s%s%s\n", Printable(settled.key).c_str(),
                 std::string(zelto::KindName(settled.value->type())).c_str(),
                 ValueText(*settled.value).c_str(), settled.reason.empty() ? "" : " (",
                 Printable(settled.reason).c_str(), settled.reason.empty() ? "" : ")");
  }
  if (rc == kOk && !result.settled.empty()) rc = kSettledElsewhere;
  return rc;
}

int RunGet(Session& s, const std::string& key, bool raw, bool json) {
  auto v = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
  if (!v) {
    std::fprintf(stderr, "zelto: no such entry %s%s\n", Printable(key).c_str(),
                 DidYouMean(s.inst, key).c_str());
    return kNoEntry;
  }
  drivora::MutexLock lock(g_outMutex);
  PrintLine(stdout, raw ? RawText(*v, json) : EntryText(key, *v, json));
  return kOk;
}

// Every KEY VALUE pair is checked before anything is sent, then all go in
// one set, so the server takes them together and acknowledges them once.
int RunSet(Session& s, const std::vector<std::string>& pairs, const std::string& kindName) {
  if (pairs.size() % 2 != 0) {
    std::fprintf(stderr, "zelto: set takes KEY VALUE pairs; %s has no value\n",
                 Printable(pairs.back()).c_str());
    return kUsage;
  }
  std::vector<zelto::RemoteWrite> writes;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& key = pairs[i];
    const std::string& text = pairs[i + 1];
    if (auto why = zelto::CheckKey(key)) {
      std::fprintf(stderr, "zelto: bad key \"%s\": %s\n", Printable(key).c_str(), why->c_str());
      return kUsage;
    }
    ZELTO_Type kind = ZELTO_UNASSIGNED;
    auto current = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
    if (!kindName.empty()) {
      kind = zelto::KindFromName(kindName);
      if (!current) {
        if (std::string close = DidYouMean(s.inst, key); !close.empty())
          std::fprintf(stderr, "zelto: note: %s is a new entry%s\n", Printable(key).c_str(), close.c_str());
      }
    } else if (current) {
      kind = current->type();
    } else {
      std::string close = DidYouMean(s.inst, key);
      if (close.empty())
        std::fprintf(stderr, "zelto: %s does not exist yet: give its kind with --kind\n",
                     Printable(key).c_str());
      else
        std::fprintf(stderr, "zelto: no such entry %s%s (--kind creates a new one)\n", Printable(key).c_str(),
                     close.c_str());
      return kUsage;
    }
    std::string why;
    auto value = ParseValue(kind, text, &why);
    if (!value) {
      std::fprintf(stderr, "zelto: bad %s value \"%s\" for %s: %s\n",
                   std::string(zelto::KindName(kind)).c_str(), Printable(text).c_str(),
                   Printable(key).c_str(), why.c_str());
      return kUsage;
    }
    writes.push_back(zelto::RemoteWrite{key, std::move(value)});
  }
  zelto::WriteResult result;
  if (!s.client->Write(writes, kSyncWait, &result)) {
    std::string last = s.client->GetLastError();
    std::fprintf(stderr, "zelto: the server did not confirm the write%s%s\n", last.empty() ? "" : ": ",
                 Printable(last).c_str());
    return kNoServer;
  }
  return ReportWrite(result);
}

// Keeps the connection until SIGINT or SIGTERM (0) or until it is lost (3):
// closed, broken or, for a console, the server silent past its console
// timeout (the client's own rule; GetLastError says which).
int HoldConnection(Session& s, Waiter& waiter) {
  if (!WatchConnection(s, waiter)) return ReportLost(s);
  return waiter.Wait() == Waiter::kLost ? ReportLost(s) : kOk;
}

struct WatchOptions {
  std::string prefix;
  bool json = false;
  bool initial = false;
  bool timestamps = false;
  bool changesOnly = false;
  int64_t count = 0;   // 0: no limit
  double timeout = 0;  // seconds; 0: none
};

int RunWatch(Session& s, const WatchOptions& o, Waiter& waiter) {
  // Guarded by g_outMutex: the last value shown of each key, for
  // --changes-only, and how many changes were printed.
  std::map<std::string, std::string> shown;
  int64_t printed = 0;
  // The current values come first, delivered in the same order as changes,
  // so none is missed or comes before an older one. Without --initial they
  // only tell --changes-only what is there.
  auto listener = zelto::AddPrefixListener(
      s.inst, o.prefix,
      [&](const zelto::EntryNotification& n) {
        const bool current = (n.flags & ZELTO_NOTIFY_IMMEDIATE) != 0;
        drivora::MutexLock lock(g_outMutex);
        if (o.count > 0 && printed >= o.count) return;
        if (o.changesOnly) {
          std::string text = std::string(zelto::KindName(n.value->type())) + " " + ValueText(*n.value);
          auto [it, fresh] = shown.try_emplace(n.name, text);
          if (!current && !fresh && it->second == text) return;
          it->second = std::move(text);
        }
        if (current && !o.initial) return;
        std::string line;
        if (o.timestamps) {
          const std::string stamp = zelto::cli::UtcNow();
          line = o.json ? "{\"time\":\"" + stamp + "\"," + EntryText(n.name, *n.value, true).substr(1)
                        : stamp + " " + EntryText(n.name, *n.value, false);
        } else {
          line = EntryText(n.name, *n.value, o.json);
        }
        PrintLine(stdout, line);
        if (!current && o.count > 0 && ++printed == o.count) waiter.Done();
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW | ZELTO_NOTIFY_IMMEDIATE);
  std::optional<Clock::time_point> deadline;
  if (o.timeout > 0)
    deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  int rc = kOk;
  if (!WatchConnection(s, waiter)) {
    rc = ReportLost(s);
  } else {
    switch (waiter.Wait(deadline)) {
      case Waiter::kLost:
        rc = ReportLost(s);
        break;
      case Waiter::kDeadline:
        rc = kTimedOut;
        break;
      default:
        break;
    }
  }
  zelto::RemoveEntryListener(listener);
  return rc;
}

// Each line goes out whole in one write of its own, so that a failure (a
// full disk) is known at the line it cut and leaves none cut behind.
int RunRecord(Session& s, const std::string& path, const std::string& prefix, double duration,
              Waiter& waiter) {
  const bool toStdout = path == "-";
  const int fd =
      toStdout ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "zelto: cannot write %s: %s\n", Printable(path).c_str(), std::strerror(errno));
    return kUsage;
  }
  zelto::cli::LineWriter out(fd);  // guarded by g_outMutex once the listener runs
  auto failed = [&] {
    std::fprintf(stderr, "zelto: cannot write %s: %s (%zu whole lines written)\n", Printable(path).c_str(),
                 std::strerror(out.error()), out.lines());
    if (!toStdout) ::close(fd);
    return kUsage;
  };
  const Clock::time_point start = Clock::now();
  if (!out.Write(zelto::cli::RecordingHeader(prefix, zelto::cli::UtcNow()))) return failed();
  // The current values are delivered first, then every change, in order.
  auto listener = zelto::AddPrefixListener(
      s.inst, prefix,
      [&](const zelto::EntryNotification& n) {
        const bool snapshot = (n.flags & ZELTO_NOTIFY_IMMEDIATE) != 0;
        const double t = snapshot ? 0 : std::chrono::duration<double>(Clock::now() - start).count();
        drivora::MutexLock lock(g_outMutex);
        if (out.error() == 0 && !out.Write(zelto::cli::RecordingLine(t, snapshot, n.name, *n.value)))
          waiter.Done();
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
    std::fprintf(stderr, "zelto: cannot write %s: %s\n", Printable(path).c_str(), std::strerror(errno));
    return kUsage;
  }
  return rc;
}

struct PlayOptions {
  std::string path;
  double speed = 1;
  bool loop = false;
};

// How messages name a recording: `-` is standard input, as for record.
std::string RecordingName(const std::string& path) {
  return path == "-" ? "standard input" : Printable(path);
}

// Writes that go out together: those of one recorded instant (the snapshot,
// a batch of changes), cut to what fits one set message.
std::vector<std::vector<const zelto::cli::RecordedWrite*>> Groups(
    const std::vector<zelto::cli::RecordedWrite>& all) {
  std::vector<std::vector<const zelto::cli::RecordedWrite*>> groups;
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

int RunPlay(Session& s, const std::vector<zelto::cli::RecordedWrite>& recorded, const PlayOptions& o,
            Waiter& waiter) {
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
std::optional<std::vector<zelto::cli::RecordedWrite>> LoadRecording(const PlayOptions& o) {
  std::ifstream file;
  if (o.path != "-") {
    file.open(o.path);
    if (!file) {
      std::fprintf(stderr, "zelto: cannot read %s: %s\n", Printable(o.path).c_str(), std::strerror(errno));
      return std::nullopt;
    }
  }
  std::string error;
  size_t line = 0;
  auto recording = zelto::cli::ParseRecording(o.path == "-" ? std::cin : file, &error, &line);
  const std::string name = RecordingName(o.path);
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
  if (!(lasts <= zelto::cli::kMaxRecordingSeconds)) {
    std::fprintf(stderr, "zelto: %s: at --speed %g it would play for %g s, past the longest, %g s\n",
                 name.c_str(), o.speed, lasts, zelto::cli::kMaxRecordingSeconds);
    return std::nullopt;
  }
  return std::move(recording->writes);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zelto: lists, reads, writes, watches, records and replays the entries of a zelto server.",
               "zelto"};
  const std::string path = zelto::kWebSocketPath;
  app.footer(
      "SERVER: the page's URL as ostrel-sim prints it (http://HOST:PORT/), ws://HOST:PORT[" + path +
      "], HOST:PORT\n"
      "(port " +
      std::to_string(zelto::kDefaultPort) +
      " when left out) or PORT alone, on this machine (127.0.0.1); each means the server's WebSocket\n"
      "endpoint, " +
      path +
      ". A host of digits and dots is a whole IPv4 address (four numbers) or refused.\n"
      "Exit status: 0 success, 1 no such entry, 2 usage error (a bad value or recording), 3 cannot connect, "
      "refused\n"
      "by the server or connection lost, 4 set or play: a value settled on another (printed on stderr with "
      "the\n"
      "reason), 5 watch: --timeout passed first, 130 play: interrupted (how far it got is printed).\n"
      "VALUE: booleans true, false, 1, 0; doubles as numbers or NaN, Infinity, -Infinity (a negative number\n"
      "is a value, not an option); put -- before a string that begins with -. Quote keys ending in ?: the\n"
      "shell may take them for file patterns.");
  app.set_version_flag("--version", std::string("zelto ") + DRIVORA_VERSION);
  const char* env = std::getenv("ZELTO_SERVER");
  std::string server = env != nullptr && *env != '\0' ? env : zelto::kDefaultUrl;
  std::string tokenFile;
  bool json = false;
  app.add_option("--server", server,
                 std::string("the server ($ZELTO_SERVER, else ") + zelto::kDefaultUrl + "); see SERVER")
      ->type_name("URL");
  app.add_option("--token-file", tokenFile, "file holding the server's access token")->type_name("PATH");
  app.add_flag("--json", json, "print one JSON object per line");
  bool console = false;
  app.add_flag("--console", console,
               "declare this client a console: when it goes (exits, is killed or stops answering) after it\n"
               "enabled the robot or started a match, the server disables it; a server that answers nothing\n"
               "for its console timeout counts as lost (exit 3); see set --hold");
  app.require_subcommand(1);
  app.fallthrough();

  std::string prefix;
  std::string key;
  std::string kind;
  CLI::App* ls = app.add_subcommand("ls", "list the entries under PREFIX (all by default)");
  ls->add_option("PREFIX", prefix, "key prefix");
  bool keysOnly = false;
  ls->add_flag("--keys", keysOnly, "print the keys alone");

  CLI::App* get = app.add_subcommand("get", "print one entry (exit 1 when there is none)");
  get->add_option("KEY", key, "full key")->required();
  bool raw = false;
  get->add_flag("--raw", raw, "print the value alone (a string unquoted; with --json, as JSON)");

  CLI::App* set = app.add_subcommand(
      "set",
      "write entries in one message and wait until the server has handled them; exit 4 when one settled on\n"
      "another value");
  std::vector<std::string> pairs;
  set->add_option("ENTRIES", pairs, "KEY VALUE [KEY VALUE ...]: full keys, each with its new value")
      ->required()
      ->type_name("");
  // CLI11 hands what follows "--" to the parent command once every positional
  // has a value; this one never gets any, so all of it stays with ENTRIES.
  std::vector<std::string> unused;
  set->add_option("MORE", unused)->group("");
  set->add_option("--kind", kind,
                  "boolean, double, string, boolean[] or double[] (default: each entry's kind); needed for\n"
                  "new entries. An array is written as JSON: '[0.5, -1]', '[true, false]'")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]"}));
  bool hold = false;
  set->add_flag(
      "--hold", hold,
      "stay connected after the write until interrupted (exit 0) or the connection is lost (exit 3);\n"
      "with --console, the robot is disabled when this process goes (interrupted, killed or frozen),\n"
      "and a server silent for its console timeout after a ping counts as lost (\"server was silent\")");

  CLI::App* watch = app.add_subcommand("watch", "print each change under PREFIX until interrupted");
  WatchOptions watchOptions;
  watch->add_option("PREFIX", watchOptions.prefix, "key prefix");
  watch->add_flag("--initial", watchOptions.initial, "print the current values first");
  watch->add_flag("--timestamps", watchOptions.timestamps,
                  "begin each line with the time it arrived, in UTC (with --json: a \"time\" member)");
  watch->add_flag("--changes-only", watchOptions.changesOnly, "skip writes that leave a value as it was");
  watch->add_option("--count", watchOptions.count, "exit 0 after N changes (current values do not count)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  watch->add_option("--timeout", watchOptions.timeout, "exit 5 when S seconds pass first")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* record = app.add_subcommand(
      "record",
      "write the entries under PREFIX, then every change with its time, to FILE (- for stdout) as JSON\n"
      "lines, until interrupted");
  std::string file;
  record->add_option("FILE", file, "the recording")->required();
  record->add_option("PREFIX", prefix, "key prefix");
  double duration = 0;
  record->add_option("--duration", duration, "stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* play = app.add_subcommand(
      "play",
      "write a recording's entries, then its changes with their original spacing; entries the server\n"
      "will not let a client write (read-only) are skipped and named. The whole file is checked first.");
  PlayOptions playOptions;
  play->add_option("FILE", playOptions.path, "a recording made by zelto record (- for stdin)")->required();
  play->add_option("--speed", playOptions.speed, "play X times as fast")
      ->type_name("X")
      ->check(CLI::PositiveNumber);
  play->add_flag("--loop", playOptions.loop, "start again at the end, until interrupted");

  // CLI11 takes an argument of '-' and a letter or a dot for an option
  // (-Infinity, -.5) and reads one written "[...]" as a list of its
  // comma-separated parts. Such values of set reach it as stand-ins it leaves
  // alone, a NUL (which no argument can hold) and their index, and come back
  // as written after parsing. CLI11 takes the arguments last first.
  std::vector<std::string> args;
  std::vector<std::string> asWritten;
  std::string command;  // the first word that is neither an option nor its value
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const std::string_view before = i > 1 ? argv[i - 1] : "";
    const bool optionValue = before == "--kind" || before == "--server" || before == "--token-file";
    if (command == "set" && !optionValue &&
        ((arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') ||
         (!arg.empty() && arg.front() == '-' && zelto::cli::LooksLikeNumber(arg)))) {
      asWritten.push_back(std::move(arg));
      arg = std::string(1, '\0') + std::to_string(asWritten.size() - 1);
    } else if (command.empty() && !optionValue && !arg.empty() && arg.front() != '-') {
      command = arg;
    }
    args.push_back(std::move(arg));
  }
  std::reverse(args.begin(), args.end());
  try {
    app.parse(std::move(args));
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every other parse error is a usage error.
    return app.exit(e) == 0 ? kOk : kUsage;
  }
  for (std::string& value : pairs)
    if (!value.empty() && value.front() == '\0') value = asWritten.at(std::stoul(value.substr(1)));

  std::string token, tokenError;
  if (!tokenFile.empty() && !zelto::ReadTokenFile(tokenFile, &token, &tokenError)) {
    std::fprintf(stderr, "zelto: %s\n", tokenError.c_str());
    return kUsage;
  }
  std::optional<std::vector<zelto::cli::RecordedWrite>> recorded;
  if (play->parsed() && !(recorded = LoadRecording(playOptions))) return kUsage;
  // A file past its size limit is then an error of write(), said as such.
  if (record->parsed()) ::signal(SIGXFSZ, SIG_IGN);

  // Waits take signals with sigwait: block them before any thread starts.
  const bool waits = watch->parsed() || record->parsed() || play->parsed() || (set->parsed() && hold);
  if (waits) Waiter::Block();
  Waiter waiter;

  Session s;
  if (int rc = Connect(s, server, token, console); rc != kOk) return rc;

  int rc = kOk;
  if (ls->parsed()) {
    const std::vector<zelto::EntryInfo> entries = zelto::GetEntries(s.inst, prefix);
    drivora::MutexLock lock(g_outMutex);
    for (const zelto::EntryInfo& e : entries)
      PrintLine(stdout, keysOnly ? (json ? PrintableJson(nlohmann::json(e.name).dump()) : Printable(e.name))
                                 : EntryText(e.name, *e.value, json));
  } else if (get->parsed()) {
    rc = RunGet(s, key, raw, json);
  } else if (set->parsed()) {
    rc = RunSet(s, pairs, kind);
    if (hold && (rc == kOk || rc == kSettledElsewhere)) {
      const int held = HoldConnection(s, waiter);
      if (held != kOk) rc = held;
    }
  } else if (watch->parsed()) {
    watchOptions.json = json;
    rc = RunWatch(s, watchOptions, waiter);
  } else if (record->parsed()) {
    rc = RunRecord(s, file, prefix, duration, waiter);
  } else if (play->parsed()) {
    rc = RunPlay(s, *recorded, playOptions, waiter);
  }
  s.client->Stop();
  return rc;
}
