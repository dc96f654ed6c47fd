// Subprocess.cpp: fork/exec with pipes and a bounded wait.
#include "support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_support {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC closes these descriptors on exec; the dup2 copies at 1 and 2 do not inherit the
  // flag, so they stay open in the program.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) envStrings.push_back(e);
  // The pointers are taken once envStrings is complete, since its growth could move the strings.
  // All of this comes before fork, so the child does not allocate: another thread might have held
  // the allocator's lock at that moment.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  m_pid = fork();
  if (m_pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(args[0], args.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent; 127 is the shell's status for a command it cannot find.
    _exit(127);
  }
  // While the parent held a write end open, its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  m_out = out[0];
  m_err = err[0];
}

Subprocess::~Subprocess() {
  // Once m_status is set the child has been reaped and its pid may be reused, so it is not
  // signalled.
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_out >= 0) close(m_out);
  if (m_err >= 0) close(m_err);
}

bool Subprocess::Pump(std::chrono::milliseconds timeout) {
  // poll ignores a negative descriptor, so a pipe already closed can stay in the array.
  pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  bool any = false;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hang-up without data is read as well: read then returns 0, and the pipe is closed below.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? m_stdout : m_stderr).append(buf, static_cast<size_t>(got));
      any = true;
    } else {
      close(fds[i].fd);
      (i == 0 ? m_out : m_err) = -1;
    }
  }
  return any || m_out >= 0 || m_err >= 0;
}

std::optional<std::string> Subprocess::WaitForLine(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t eol;
    // m_scanned is the start of the first line not yet examined, kept across calls. With "a\nb"
    // buffered it moves from 0 to 2, and "b" waits for its newline.
    while ((eol = m_stdout.find('\n', m_scanned)) != std::string::npos) {
      std::string line = m_stdout.substr(m_scanned, eol - m_scanned);
      m_scanned = eol + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (m_out < 0 && m_err < 0)) return std::nullopt;
    if (!Pump(left) && m_out < 0) return std::nullopt;
  }
}

void Subprocess::Signal(int sig) {
  if (m_pid > 0 && !m_status) kill(m_pid, sig);
}

int Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (m_status) return *m_status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      while (m_out >= 0 || m_err >= 0) Pump(std::chrono::milliseconds(100));
      // An exit code of 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *m_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    if (m_out >= 0 || m_err >= 0) {
      // Output is read during the wait, because a child blocked on a full pipe would never exit.
      Pump(std::chrono::milliseconds(20));
    } else {
      // With no descriptors, poll is just a 10 ms sleep.
      poll(nullptr, 0, 10);
    }
  }
}

int RunToExit(const std::vector<std::string>& argv, std::string* out, std::string* err,
              std::chrono::milliseconds timeout) {
  Subprocess p(argv);
  int status = p.Wait(timeout);
  if (out) *out = p.Stdout();
  if (err) *err = p.Stderr();
  return status;
}

uint16_t WaitForListeningPort(Subprocess& sim) {
  const std::string lead = "ostrel-sim: listening on http://127.0.0.1:";
  auto line = sim.WaitForLine(lead);
  if (!line) return 0;
  // Points at the digits after the lead; atoi stops at the first character that is not one.
  const size_t start = line->find(lead) + lead.size();
  return static_cast<uint16_t>(std::atoi(line->c_str() + start));
}

}  // namespace testing_support
