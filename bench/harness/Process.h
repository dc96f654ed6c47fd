// Process.h: starting and stopping the processes under test, and reading
// their CPU time and memory from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A child process with its stdout on a pipe and its stderr in a file. The
// destructor stops it (SIGTERM, then SIGKILL after a grace period).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the environment plus `extraEnv` ("K=V").
  bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             const std::string& stderrPath, std::string* error);
  // Reads stdout until a line holds "listening on http://127.0.0.1:PORT/";
  // returns PORT, or 0 on timeout or exit (with *error set).
  uint16_t WaitForListening(int timeoutMs, std::string* error);
  // Reads stdout until the child closes it and returns all of it (what
  // WaitForListening read past its line included); false with *error on
  // timeout.
  bool ReadToEnd(int timeoutMs, std::string* out, std::string* error);
  // SIGTERM, waits up to timeoutMs, then SIGKILL. True when it exited with 0.
  bool Stop(int timeoutMs = 10000);
  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }

 private:
  // Appends what stdout holds by the deadline to m_pending: > 0 bytes read,
  // 0 at end of stream, -1 at the deadline.
  int ReadMore(int64_t deadlineNs);

  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_pending;  // stdout read past the last full line
};

struct CpuTime {
  double statSeconds = 0;   // utime + stime from /proc/PID/stat (clock ticks)
  double schedSeconds = 0;  // sum of /proc/PID/task/*/schedstat run time (ns)
};
CpuTime ReadCpuTime(pid_t pid);
// CPU seconds (utime + stime of /proc/PID/task/TID/stat) of each thread, by
// thread id.
std::vector<std::pair<int, double>> ReadThreadCpu(pid_t pid);
// VmHWM (peak resident set) in KiB from /proc/PID/status; -1 when unknown.
int64_t ReadPeakRssKiB(pid_t pid);
// The harness's own: CPU seconds of this process, so far.
double SelfCpuSeconds();

// A free TCP port on 127.0.0.1 (bound and released; for a child that cannot
// pick its own).
uint16_t PickFreePort();

}  // namespace bench
