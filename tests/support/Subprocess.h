// Subprocess.h: runs a program with captured output, for tests of executables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Starts `argv` with stdout and stderr captured (stdin from /dev/null) and
// `env` added to the environment. Not thread-safe.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Subprocess();  // kills the process if it still runs

  // Reads stdout until a line containing `needle` arrives; returns that line,
  // or nothing on timeout or end of output.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  // Waits for the exit status (reading the rest of the output); -1 on timeout,
  // 128+N when killed by signal N.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& Stdout() const { return m_stdout; }
  const std::string& Stderr() const { return m_stderr; }

 private:
  bool Pump(std::chrono::milliseconds timeout);

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
  size_t m_scanned = 0;
  std::optional<int> m_status;
};

// For an ostrel-sim started with --listen 127.0.0.1:0: waits for the line
// that says where it listens and returns its port, or 0 when none came.
uint16_t WaitForListeningPort(Subprocess& sim);

// Runs to completion and returns the exit status.
int RunToExit(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
