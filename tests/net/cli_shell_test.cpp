// Tests of zelto's interactive shell on a pseudo-terminal, against an
// in-process server.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "net/NetFixture.h"
#include "support/Subprocess.h"

namespace nettest {
namespace {

using testing_support::RunToExit;
using zelto::Value;

const std::string kZelto = std::string(DRIVORA_BIN_DIR) + "/zelto";
constexpr char kPrompt[] = "zelto> ";

// A program on the far side of a pseudo-terminal: keys typed to it, what it
// printed read as it comes.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Built before the fork: the child only calls execve.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    m_pid = forkpty(&m_fd, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      // Not the test's sockets (a server's listening one would outlive it),
      // nor its blocked signals.
      ::close_range(3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Started() const { return m_pid > 0; }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(m_fd, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Reads until `text` appears past what earlier waits matched; false on
  // timeout or when the terminal closes first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t at = m_out.find(text, m_seen);
      if (at != std::string::npos) {
        m_seen = at + text.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read(left)) return false;
    }
  }

  // The exit status once the program ends, reading what is left; -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
      int status = 0;
      const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      Read(20ms);
    }
    while (Read(0ms)) {
    }
    return *m_status;
  }

  // Everything printed so far, for failure messages.
  const std::string& Output() const { return m_out; }

 private:
  bool Read(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed it
    m_out.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_out;
  size_t m_seen = 0;
  std::optional<int> m_status;
};

class ShellTest : public NetFixture {
 protected:
  void SetUp() override {
    m_inst = NewInstance();
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(50));
    Put(m_inst, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(false));
    Put(m_inst, "/sim/name", Value::MakeString("two words"));
    m_port = StartServer(m_inst).GetPort();
    m_state = ::testing::TempDir() + "zelto-shell-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    ::unlink(History().c_str());
    ::rmdir((m_state + "/zelto").c_str());
    ::rmdir(m_state.c_str());
    NetFixture::TearDown();
  }

  std::unique_ptr<Terminal> Open(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kZelto, "--server", Url(m_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto t = std::make_unique<Terminal>(
        argv, std::vector<std::string>{"TERM=vt100", "HOME=/nonexistent", "XDG_STATE_HOME=" + m_state});
    EXPECT_TRUE(t->Started());
    return t;
  }

  std::string History() const { return m_state + "/zelto/history"; }

  ZELTO_Inst m_inst = 0;
  uint16_t m_port = 0;
  std::string m_state;
};

TEST_F(ShellTest, RunsCommandsOnOneConnectionAndCompletesLiveKeys) {
  auto t = Open();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  // Quoted words: a string with a blank and a '?', a JSON array.
  t->Type("set /sim/greeting \"hello there?\" --kind string\r");
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  EXPECT_TRUE(*Get(m_inst, "/sim/greeting") == *Value::MakeString("hello there?"));
  t->Type("set /sim/arr '[0.5, -1]' --kind double[]\r");
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  EXPECT_TRUE(*Get(m_inst, "/sim/arr") == *Value::MakeDoubleArray({0.5, -1}));
  t->Type("get '/sim/DS_CONTROL/mode/enabled?'\r");
  ASSERT_TRUE(t->WaitFor("/sim/DS_CONTROL/mode/enabled? boolean false")) << t->Output();

  // A key made after the shell connected comes from its mirror.
  Put(m_inst, "/sim/late/only_key", Value::MakeDouble(7));
  zelto::Flush(m_inst);
  t->Type("get /sim/greeting\r");
  ASSERT_TRUE(t->WaitFor("/sim/greeting string \"hello there?\"")) << t->Output();
  ASSERT_TRUE(WaitUntil([&] {
    t->Type("get /sim/late/o\t\r");
    return t->WaitFor("/sim/late/only_key double 7.0", 500ms);
  })) << t->Output();
  t->Type("get /sim/DS_CONTROL/t\t\r");
  EXPECT_TRUE(t->WaitFor("/sim/DS_CONTROL/timing_hz double 50.0")) << t->Output();
  EXPECT_EQ(m_servers.front()->GetConnectionCount(), 1u);

  // A bad line is said and the shell goes on.
  t->Type("get 'unclosed\r");
  EXPECT_TRUE(t->WaitFor("zelto: a ' is not closed")) << t->Output();
  t->Type("frobnicate\r");
  EXPECT_TRUE(t->WaitFor("not expected: frobnicate")) << t->Output();
  t->Type("get /sim/nothing\r");
  EXPECT_TRUE(t->WaitFor("zelto: no such entry /sim/nothing")) << t->Output();
  t->Type("exit\r");
  EXPECT_EQ(t->Wait(), 0) << t->Output();
}

TEST_F(ShellTest, CtrlCEndsAWatchAndReturnsToThePrompt) {
  auto t = Open();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  t->Type("watch /sim/name --initial --format '%k is %v'\r");
  ASSERT_TRUE(t->WaitFor("/sim/name is \"two words\"")) << t->Output();
  Put(m_inst, "/sim/name", Value::MakeString("changed"));
  zelto::Flush(m_inst);
  ASSERT_TRUE(t->WaitFor("/sim/name is \"changed\"")) << t->Output();
  t->Type("\x03");
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  // No longer watching: the next command runs, and a Ctrl-C at the prompt
  // does not end the watch after it.
  t->Type("\x03");
  t->Type("watch /sim/name --count 1\r");
  int n = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Put(m_inst, "/sim/name", Value::MakeString("again " + std::to_string(++n)));
    zelto::Flush(m_inst);
    return t->WaitFor("/sim/name string \"again", 100ms);
  })) << t->Output();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  t->Type("\x04");  // end of input
  EXPECT_EQ(t->Wait(), 0) << t->Output();
}

TEST_F(ShellTest, HistoryIsKeptPrivateBetweenSessions) {
  {
    auto t = Open();
    ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
    t->Type("get /sim/name\r");
    ASSERT_TRUE(t->WaitFor("two words")) << t->Output();
    t->Type("quit\r");
    EXPECT_EQ(t->Wait(), 0) << t->Output();
  }
  struct stat st {};
  ASSERT_EQ(::stat(History().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(History());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("/sim/name"), std::string::npos) << text;

  // Up twice: before "quit", the get of the last session.
  auto t = Open();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  t->Type("\x1b[A\x1b[A\r");
  EXPECT_TRUE(t->WaitFor("/sim/name string \"two words\"")) << t->Output();
  t->Type("exit\r");
  EXPECT_EQ(t->Wait(), 0) << t->Output();
}

TEST_F(ShellTest, ALostConnectionIsSaidAndMadeAgainForTheNextCommand) {
  auto t = Open();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  m_servers.clear();
  t->Type("ls\r");
  ASSERT_TRUE(t->WaitFor("zelto: reconnecting to " + Url(m_port))) << t->Output();
  ASSERT_TRUE(t->WaitFor("zelto: cannot connect to")) << t->Output();
  ASSERT_TRUE(t->WaitFor(kPrompt)) << t->Output();
  StartServer(m_inst, {}, m_port);
  t->Type("get /sim/name\r");
  ASSERT_TRUE(t->WaitFor("zelto: reconnecting to " + Url(m_port))) << t->Output();
  EXPECT_TRUE(t->WaitFor("/sim/name string \"two words\"")) << t->Output();
  t->Type("exit\r");
  EXPECT_EQ(t->Wait(), 0) << t->Output();
}

TEST_F(ShellTest, NoShellWithoutATerminalOrAServer) {
  // A script's stdin is no terminal: the usage error as for any missing subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"shell"}}) {
    std::vector<std::string> argv{kZelto, "--server", Url(m_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    EXPECT_EQ(RunToExit(argv, &out, &err), 2) << err;
    EXPECT_NE(err.find("Run with --help"), std::string::npos) << err;
  }
  // On a terminal, a server that cannot be reached ends it at once.
  m_servers.clear();
  auto t = Open({"shell"});
  EXPECT_EQ(t->Wait(), 3) << t->Output();
  EXPECT_NE(t->Output().find("zelto: cannot connect to"), std::string::npos) << t->Output();
  EXPECT_EQ(t->Output().find(kPrompt), std::string::npos) << t->Output();
}

}  // namespace
}  // namespace nettest
