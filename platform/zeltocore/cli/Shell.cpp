// Shell.cpp: the interactive shell, on libedit's readline interface.
//
// Signals stay blocked in every thread, as for any waiting command: Ctrl-C
// at the prompt stays pending and is dropped before the next command runs,
// Ctrl-C during a command ends it through the Waiter. SIGTERM alone is let
// through while the prompt waits, so the shell can still be stopped there.
#include "Shell.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <histedit.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Errors.h"
#include "ExitStatus.h"
#include "Text.h"

namespace zelto::cli {

namespace {

// A line longer than this is no command anyone types; history keeps the
// last kHistoryLines, and a history file past kMaxHistoryBytes is not read.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int kHistoryLines = 1000;
constexpr off_t kMaxHistoryBytes = 4 * 1024 * 1024;

constexpr std::array<const char*, 10> kCommands = {"ls",   "get",  "set",  "watch", "record",
                                                   "play", "help", "exit", "quit",  "--json"};

// The session whose mirror completion reads: readline's callbacks take no
// context. Set by RunShell, on the main thread, which alone completes.
Session* g_session = nullptr;

// Candidates for the word being completed, handed out one by one.
std::vector<std::string> g_candidates;

char* NextCandidate(const char*, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  if (next >= g_candidates.size()) return nullptr;
  return ::strdup(g_candidates[next++].c_str());
}

// Subcommands first, then keys of the mirror; a file name for the FILE of
// record and play (readline's own completion, when this gives up).
char** Complete(const char* text, int start, int) {
  const std::string word = text;
  g_candidates.clear();
  std::string line(rl_line_buffer, static_cast<size_t>(start));
  std::string why;
  auto before = SplitLine(line, &why);
  std::vector<std::string> words;
  if (before)
    for (auto& w : *before)
      if (w != "--json") words.push_back(std::move(w));
  if (words.empty()) {
    for (const char* c : kCommands)
      if (std::string_view(c).substr(0, word.size()) == word) g_candidates.emplace_back(c);
  } else if (word.empty() || word.front() == '/') {
    const std::string& command = words.front();
    const bool fileFirst = command == "record" || command == "play";
    if (fileFirst && words.size() == 1) return nullptr;
    if (g_session != nullptr && g_session->inst != 0)
      for (const zelto::EntryInfo& e : zelto::GetEntries(g_session->inst, word))
        g_candidates.push_back(e.name);
  } else {
    return nullptr;
  }
  rl_attempted_completion_over = 1;
  if (g_candidates.empty()) return nullptr;
  return rl_completion_matches(text, NextCandidate);
}

// Creates the folders of `path` (0700) as needed.
bool MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

class History {
 public:
  History() : m_path(HistoryPath()) {
    stifle_history(kHistoryLines);
    if (!m_path) return;
    struct stat st {};
    if (::stat(m_path->c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxHistoryBytes) {
      ReportWarning(warning::kHistory, "not reading the history " + Printable(*m_path) +
                                           ": not a file of at most " + std::to_string(kMaxHistoryBytes) +
                                           " bytes");
      m_path.reset();
      return;
    }
    read_history(m_path->c_str());
  }

  // Kept at once, so that a shell ended any way leaves its lines.
  void Add(const std::string& line) {
    if (line == m_last) return;
    m_last = line;
    add_history(line.c_str());
    if (!m_path) return;
    if (!m_created) {
      // Made private before anything is written to it: commands name keys
      // and values a user may not want others to read.
      const int fd = MakeParents(*m_path)
                         ? ::open(m_path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                         : -1;
      if (fd < 0) {
        ReportWarning(warning::kHistory,
                      "cannot keep the history in " + Printable(*m_path) + ": " + std::strerror(errno));
        m_path.reset();
        return;
      }
      ::close(fd);
      m_created = true;
    }
    write_history(m_path->c_str());
  }

 private:
  std::optional<std::string> m_path;
  std::string m_last;
  bool m_created = false;
};

// Drops the stop signals that came while no command waited for them.
void DropPendingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  const timespec now{0, 0};
  while (sigtimedwait(&signals, nullptr, &now) > 0) {
  }
}

// One line from the terminal, SIGTERM let through meanwhile; nothing at
// the end of input.
std::optional<std::string> ReadLine(const char* prompt) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  char* line = readline(prompt);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  if (line == nullptr) return std::nullopt;
  std::string text = line;
  std::free(line);
  return text;
}

}  // namespace

std::optional<std::string> HistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/zelto/history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/zelto/history";
  return std::nullopt;
}

std::optional<std::vector<std::string>> SplitLine(const std::string& line, std::string* why) {
  std::unique_ptr<Tokenizer, void (*)(Tokenizer*)> tok(tok_init(nullptr), tok_end);
  int argc = 0;
  const char** argv = nullptr;
  const int rc = tok_str(tok.get(), line.c_str(), &argc, &argv);
  if (rc != 0) {
    *why = rc == 1 ? "a ' is not closed" : rc == 2 ? "a \" is not closed" : "a \\ ends the line";
    return std::nullopt;
  }
  return std::vector<std::string>(argv, argv + argc);
}

int RunShell(Session& s, const Invocation& startup, const std::string& token, Waiter& waiter) {
  if (int rc = Connect(s, startup.server, token, startup.console); rc != kOk) return rc;
  g_session = &s;
  rl_readline_name = "zelto";
  rl_attempted_completion_function = Complete;
  History history;
  std::printf("zelto %s: a subcommand a line (help lists them); Ctrl-C ends watch, Ctrl-D or exit leaves\n",
              Printable(startup.server).c_str());
  std::fflush(stdout);
  bool ended = true;  // by the end of input, on the prompt's line
  while (auto line = ReadLine("zelto> ")) {
    SetJsonErrors(startup.json);  // a line's own --json holds for that line alone
    if (line->size() > kMaxLineBytes) {
      ReportError(error::kUsage, "a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    std::string why;
    auto words = SplitLine(*line, &why);
    if (!words) {
      history.Add(*line);
      ReportError(error::kUsage, why);
      continue;
    }
    if (words->empty()) continue;
    history.Add(*line);
    const std::string& first = words->front();
    if (first == "exit" || first == "quit") {
      ended = false;
      break;
    }
    if (first == "help") {
      std::vector<std::string> args(words->begin() + 1, words->end());
      args.push_back("--help");
      Invocation ignored;
      ParseCommandLine(std::move(args), Context::kShell, &ignored);
      continue;
    }
    Invocation inv;
    inv.json = startup.json;
    if (ParseCommandLine(std::move(*words), Context::kShell, &inv)) continue;
    SetJsonErrors(inv.json);
    if (inv.command.empty() || Prepare(&inv) != kOk) continue;
    if (!RunsOffline(inv) && !s.client->IsConnected()) {
      const std::string lost = WithoutPrefix(s.client->GetLastError(), "connection lost: ");
      ReportWarning(warning::kReconnecting, "reconnecting to " + Printable(startup.server) +
                                                " (the connection was lost" +
                                                (lost.empty() ? "" : ": " + Printable(lost)) + ")");
      Disconnect(s);
      if (Connect(s, startup.server, token, startup.console) != kOk) continue;
    }
    DropPendingSignals();
    waiter.Forget();
    RunCommand(s, inv, waiter);
    // The terminal echoed ^C; the prompt goes on a line of its own.
    if (waiter.LastEnd() == Waiter::kStopped) {
      std::putchar('\n');
      std::fflush(stdout);
    }
  }
  if (ended) std::putchar('\n');
  g_session = nullptr;
  s.client->Stop();
  return kOk;
}

}  // namespace zelto::cli
