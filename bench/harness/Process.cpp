// Process.cpp: child processes (fork and exec) and /proc readings.
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Clock.h"

extern char** environ;

namespace bench {

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::string& stderrPath, std::string* error) {
  // Checked before fork because a failed exec could only show up later, as exit status 127.
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) {
    *error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]);
    return false;
  }
  int pipeFds[2];
  // Close-on-exec keeps both ends out of programs started later. The child's copy on descriptor 1
  // does not inherit the flag, so it survives exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> envp, args;
  // The pointers are taken only once env is complete, since growing the vector could move the
  // strings they point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // A child never outlives the harness, however the harness ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would come; a
    // changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipeFds[1], 1);
    // Appends, so an existing log is kept. If the file cannot be opened, stderr stays the
    // harness's own.
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) ::dup2(err, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // The signals the harness blocks must not stay blocked in the child.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // With the harness's write end closed, the pipe reports end of stream as soon as the child's
  // side is closed.
  m_pid = pid;
  m_out = pipeFds[0];
  m_pending.clear();
  return true;
}

int ChildProcess::ReadMore(int64_t deadlineNs) {
  // Returns after the first successful read, not when the time is used up. Callers loop, passing
  // the same absolute deadline, so many small reads cannot extend the total wait.
  for (;;) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return -1;
    pollfd p{m_out, POLLIN, 0};
    // Rounded up: with 0.4 ms left the division gives 0, and poll would return at once and spin
    // until the deadline.
    const int r = ::poll(&p, 1, static_cast<int>(left / 1000000) + 1);
    if (r <= 0) continue;  // EINTR or the deadline, checked above
    char buf[4096];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR counts as end of stream.
    if (n <= 0) return 0;
    m_pending.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
}

uint16_t ChildProcess::WaitForListening(int timeoutMs, std::string* error) {
  static const std::string kMarker = "listening on http://127.0.0.1:";
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    size_t nl;
    // Takes whole lines only; a line cut off by the end of a read stays in m_pending until the
    // rest arrives. Lines after the matching one stay there too, for ReadToEnd.
    while ((nl = m_pending.find('\n')) != std::string::npos) {
      const std::string line = m_pending.substr(0, nl);
      m_pending.erase(0, nl + 1);
      const auto at = line.find(kMarker);
      // stoi stops at the first character that is not a digit, so "8080/" gives 8080.
      if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(line.substr(at + kMarker.size())));
    }
    const int r = ReadMore(deadline);
    if (r < 0) {
      *error = "no 'listening' line within " + std::to_string(timeoutMs) + " ms";
      return 0;
    }
    if (r == 0) {
      *error = "the process ended before listening";
      return 0;
    }
  }
}

bool ChildProcess::ReadToEnd(int timeoutMs, std::string* out, std::string* error) {
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  int r;
  // The body is empty because ReadMore collects the text in m_pending.
  while ((r = ReadMore(deadline)) > 0) {
  }
  if (r < 0) {
    *error = "its output did not end within " + std::to_string(timeoutMs) + " ms";
    return false;
  }
  *out = std::move(m_pending);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  m_pending.clear();
  return true;
}

bool ChildProcess::Stop(int timeoutMs) {
  // Also protects kill, which takes -1 to mean every process it may signal. It makes a second
  // Stop, such as the destructor's after an explicit one, do nothing.
  if (m_pid <= 0) return false;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  bool exited = false;
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  // Polls with WNOHANG every 2 ms because waitpid has no timeout. A child that has already exited
  // is collected on the first round.
  while (NowNs() < deadline) {
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // Once the child is reaped the system may give its id to another process, so it must not be used
  // again.
  m_pid = -1;
  if (m_out >= 0) ::close(m_out);
  m_out = -1;
  // A child that dies of SIGTERM itself does not count as exited; it has to handle the signal and
  // return 0. One that needed SIGKILL gives false as well.
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// utime + stime of a stat file, in seconds.
double StatSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  const auto close = content.rfind(')');
  // Also the result for a file that could not be read, as when the process or thread has ended.
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(content.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> f); ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  // Clock ticks to seconds: at 100 ticks per second, 150 ticks are 1.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<std::pair<int, double>> ReadThreadCpu(pid_t pid) {
  std::vector<std::pair<int, double>> out;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(taskDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // A thread that ends between the listing and the reading is still listed, with 0 seconds.
      out.emplace_back(std::atoi(e->d_name), StatSeconds(taskDir + "/" + e->d_name + "/stat"));
    }
    ::closedir(dir);
  }
  return out;
}

CpuTime ReadCpuTime(pid_t pid) {
  CpuTime t;
  t.statSeconds = StatSeconds("/proc/" + std::to_string(pid) + "/stat");
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  // Adds up the threads alive now. The time of threads that have ended is missing from this sum,
  // while the process's stat line above includes it.
  if (DIR* dir = ::opendir(taskDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(taskDir + "/" + e->d_name + "/schedstat");
      long long runNs = 0;
      // The first number in schedstat is the time spent running, in nanoseconds. A file that
      // cannot be read adds nothing.
      if (in >> runNs) t.schedSeconds += static_cast<double>(runNs) / 1e9;
    }
    ::closedir(dir);
  }
  return t;
}

int64_t ReadPeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 matches only at the start of the line. stoll skips the blanks before
    // the number and stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

double SelfCpuSeconds() {
  // RUSAGE_SELF covers all threads of this process but not its children, so the servers' time is
  // not included.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint16_t PickFreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it chose. If any step fails
  // the result is 0.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

}  // namespace bench
