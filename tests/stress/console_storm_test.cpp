// console_storm_test.cpp: a console enables the robot in a burst (enabled?
// false, true, true, the last one acknowledged) and is lost at once: its
// connection is closed, reset, or its process is killed with SIGKILL. Every
// time, the robot must end disabled, in the table and as the robot sees it.
// Trials run one after another on servers with 1 to 4 network threads, so
// that the console's writes and the feed's release of control meet on
// different threads in every order.
//
// Bounded: CONSOLE_STORM_TRIALS (2100) trials in all, a third of each kind;
// each waits at most 10 s for the disable. Loopback only.
//
// `console_storm_test --console-child PORT` is the console a trial kills: it
// sends the burst, prints "acked" once the last true is acknowledged, and
// waits to be killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ControlRules.h"
#include "RobotView.h"
#include "drivora/ControlTable.h"
#include "net/RawWebSocket.h"
#include "ostrelHal/DriverStation.h"
#include "support/Env.h"
#include "support/Plugin.h"
#include "support/StderrCapture.h"
#include "support/Wait.h"
#include "zelto/server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nettest::RawWebSocket;
using testing_support::EnvInt;
using testing_support::WaitUntil;

const std::string kEnabledKey = control::kEnabled.key;
const std::string kViewEnabledKey = std::string(ostrel::kRobotViewPrefix) + "enabled";

std::string SetFrame(int id, bool enabled) {
  return R"({"type":"set","id":)" + std::to_string(id) + R"(,"entries":[{"key":")" + kEnabledKey +
         R"(","kind":"boolean","value":)" + (enabled ? "true" : "false") + "}]}";
}

// A console past hello that has sent the burst and seen its last write
// acknowledged; null on failure.
std::unique_ptr<RawWebSocket> ConsoleAfterBurst(uint16_t port) {
  auto ws = RawWebSocket::Connect(port);
  if (!ws || ws->status() != 101) return nullptr;
  if (!ws->SendText(R"({"type":"hello","version":1,"name":"storm","console":true})")) return nullptr;
  if (!ws->ReadTextContaining("snapshot")) return nullptr;
  // One burst: the three frames in one send.
  for (auto [id, v] : {std::pair{1, false}, {2, true}, {3, true}})
    if (!ws->SendText(SetFrame(id, v))) return nullptr;
  if (!ws->ReadTextContaining(R"("id":3)")) return nullptr;
  return ws;
}

int RunConsoleChild(const char* portText) {
  auto ws = ConsoleAfterBurst(static_cast<uint16_t>(std::atoi(portText)));
  if (!ws) return 1;
  std::printf("acked\n");
  std::fflush(stdout);
  pause();  // until the SIGKILL
  return 0;
}

enum class Loss { kClose, kReset, kKill };
const char* Name(Loss loss) {
  switch (loss) {
    case Loss::kClose:
      return "close";
    case Loss::kReset:
      return "reset";
    case Loss::kKill:
      return "SIGKILL";
  }
  return "?";
}

std::string g_self;  // this program, for the console children

// Starts a console child and waits for its "acked"; its pid, or -1.
pid_t StartKilledConsole(uint16_t port) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string portText = std::to_string(port);
  char* argv[] = {g_self.data(), const_cast<char*>("--console-child"), const_cast<char*>(portText.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  char line[16] = {};
  size_t got = 0;
  while (got < 6) {  // "acked\n"; nothing else comes first
    const ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(out[0]);
  if (std::strncmp(line, "acked", 5) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

bool ReadsFalse(const std::string& key) {
  auto v = zelto::GetEntryValue(zelto::GetEntry(zelto::GetDefaultInstance(), key));
  return v && v->IsBoolean() && v->GetBoolean() == 0;
}

TEST(ConsoleStorm, ALostConsoleNeverLeavesTheRobotEnabled) {
  const int trials = EnvInt("CONSOLE_STORM_TRIALS", 2100);
  HALSIM_ResetDriverStationData();
  testing_support::PluginLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  ASSERT_EQ(lib.Init(), 0);
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  ostrel::RobotView view(inst, false);
  view.Start();

  int run = 0;
  int leftEnabled = 0;
  int failedToStart = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    // Each loss prints a line; thousands of them say nothing here.
    testing_support::StderrCapture quiet;
    for (size_t threads = 1; threads <= 4; ++threads) {
      zelto::ServerOptions options;
      options.port = 0;
      options.networkThreads = threads;
      options.readOnlyPrefixes.push_back(ostrel::kRobotViewPrefix);
      options.console = ostrel::ConsoleRules(500);
      options.urgentWrite = ostrel::IsUrgentWrite;
      options.settledReason = [inst](const std::string& key, const zelto::Value& written,
                                     const zelto::Value& settled) {
        return ostrel::SettledReason(inst, key, written, settled);
      };
      zelto::Server server(inst, options);
      std::string error;
      ASSERT_TRUE(server.Start(&error)) << error;
      const int share = trials / 4 + (static_cast<int>(threads) <= trials % 4 ? 1 : 0);
      for (int t = 0; t < share; ++t, ++run) {
        const Loss loss = static_cast<Loss>(t % 3);
        if (loss == Loss::kKill) {
          const pid_t pid = StartKilledConsole(server.GetPort());
          if (pid < 0) {
            ++failedToStart;
            continue;
          }
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        } else {
          auto console = ConsoleAfterBurst(server.GetPort());
          if (!console) {
            ++failedToStart;
            continue;
          }
          if (loss == Loss::kReset) console->Reset();
          console.reset();
        }
        if (!WaitUntil([] { return ReadsFalse(kEnabledKey) && ReadsFalse(kViewEnabledKey); }, 10s)) {
          ++leftEnabled;
          std::printf(
              "console storm: trial %d (%zu threads, %s) left the robot enabled (table %s, robot view "
              "%s)\n",
              run, threads, Name(loss), ReadsFalse(kEnabledKey) ? "false" : "true",
              ReadsFalse(kViewEnabledKey) ? "false" : "true");
          // Disabled by hand, so that the next trial starts from the same state.
          zelto::ApplyRemoteWrites(inst, zelto::NewPeerId(),
                                   {{kEnabledKey, zelto::Value::MakeBoolean(false)}});
          ASSERT_TRUE(WaitUntil([] { return ReadsFalse(kViewEnabledKey); }));
        }
      }
      server.Stop();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "console storm: %d trials over 1 to 4 network threads in %.1f s: %d left enabled, %d "
      "consoles could not start\n",
      run, seconds, leftEnabled, failedToStart);
  EXPECT_EQ(leftEnabled, 0);
  EXPECT_EQ(failedToStart, 0);
  view.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--console-child") == 0) return RunConsoleChild(argv[2]);
  g_self = "/proc/self/exe";
  char resolved[4096];
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) g_self.assign(resolved, static_cast<size_t>(n));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
