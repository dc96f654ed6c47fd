// Tests of ostrel-sim: loading plug-ins, its error paths, a clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/Subprocess.h"
#include "support/Wait.h"

namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;

const std::string kSim = std::string(DRIVORA_BIN_DIR) + "/ostrel-sim";
const std::string kPlugin = std::string(DRIVORA_LIB_DIR) + "/libdrivora.so";
const std::string kPrlimit = "/usr/bin/prlimit";  // util-linux
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// With its descriptors used up a sanitizer's runtime fails on its own: UBSan's
// vptr check probes memory through a pipe, finds none, reports every virtual
// call as a fault and then exits 1, whatever its options say. What the host
// does at the limit is tested by the plain build.
#define SKIP_WHEN_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own"

TEST(HostTest, LoadsThePluginPrintsItsTwoLinesAndStopsCleanlyOnSignals) {
  // Each signal gets a fresh process. Port 0 lets the system choose a free port, so runs side by
  // side don't collide.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.WaitForLine("DriverStationZelto Initialized!")) << sim.Stderr();
    const std::string& out = sim.Stdout();
    const auto first = out.find("DriverStationZelto Initializing.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, out.find("DriverStationZelto Initialized!\n"));
    ASSERT_TRUE(sim.WaitForLine("listening on http://127.0.0.1:")) << sim.Stderr();
    // Sent only after the listening line, so what is tested is the stop of a host that is fully
    // up.
    sim.Signal(sig);
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    EXPECT_NE(sim.Stdout().find("ostrel-sim: stopping"), std::string::npos);
  }
}

TEST(HostTest, ExtensionsFromTheEnvironmentAreLoaded) {
  // The colons at both ends produce empty entries around the plug-in's path. They must be skipped,
  // not loaded as extensions with an empty name.
  Subprocess sim({kSim, "--listen", "127.0.0.1:0"}, {"OSTREL_EXTENSIONS=:" + kPlugin + ":"});
  ASSERT_TRUE(sim.WaitForLine("DriverStationZelto Initialized!")) << sim.Stderr();
  sim.Signal(SIGINT);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(HostTest, ExtensionThatCannotStartIsReportedWithExitStatus2) {
  const std::string notALibrary = ::testing::TempDir() + "/not-a-library.so";
  std::ofstream(notALibrary) << "plain text\n";
  struct Case {
    std::string path;
    std::string reason;
  };
  // Each case fails one step later than the one before: no such file, a file that is no library, a
  // library without the entry point, and an entry point that returns an error.
  const Case cases[] = {
      {"/nonexistent/libnothing.so", "No such file"},
      {notALibrary, "cannot load extension " + notALibrary},
      {std::string(DRIVORA_LIB_DIR) + "/libostrelHal.so", "has no entry point HALSIM_InitExtension"},
      {std::string(DRIVORA_LIB_DIR) + "/libfailing_extension.so", "returned 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    // The status is the host's own 2 in every case; the 3 returned by the last extension appears
    // only in the message. Path and reason are checked apart, so the wording between them may
    // change.
    EXPECT_EQ(RunToExit({kSim, "--extension", c.path, "--listen", "127.0.0.1:0"}, nullptr, &err), 2);
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

// A plain HTTP connection to the host that asked for the WebSocket path
// without an upgrade: the host answers 426 and keeps it open (holding a
// descriptor of the host's), or 503 and closes it when it has no
// descriptor to spare.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET /zelto HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.compare(0, 9, "HTTP/1.1 ") == 0 && answer.size() >= 12)
      m_status = std::stoi(answer.substr(9, 3));
  }
  ~HttpConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  int status() const { return m_status; }  // 0: no answer

 private:
  int m_fd;
  int m_status = 0;
};

// Under a low descriptor limit the host says how many clients it can serve
// and serves that many, answering 503 beyond them and serving again once one
// leaves; it never aborts. Three network threads: the later ones' event
// loops were made at their first clients, and with one descriptor to spare
// that aborted the host. The first run finds what the host holds once
// serving; the second leaves it a single descriptor for clients.
TEST(HostTest, UnderALowDescriptorLimitClientsBeyondThePrintedNumberGet503) {
  SKIP_WHEN_SANITIZED();
  long limit = 40;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(limit);
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    Subprocess sim({kPrlimit, nofile, "--", kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0",
                    "--network-threads", "3", "--quiet"});
    const uint16_t port = testing_support::WaitForListeningPort(sim);
    ASSERT_NE(port, 0) << sim.Stderr();
    std::smatch match;
    const std::string err = sim.Stderr();
    ASSERT_TRUE(std::regex_search(err, match, std::regex("clients beyond about ([0-9]+) get 503"))) << err;
    const long served = std::stol(match[1]);
    ASSERT_GT(served, 0) << err;
    if (run == 1) {
      EXPECT_EQ(served, 1) << err;
    }

    std::vector<std::unique_ptr<HttpConnection>> held;
    for (long i = 0; i < served; ++i) {
      held.push_back(std::make_unique<HttpConnection>(port));
      ASSERT_EQ(held.back()->status(), 426) << "client " << i << " of " << served << "\n" << sim.Stderr();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpConnection(port).status(), 503) << sim.Stderr();
    // Once one leaves, its descriptor serves the next client.
    held.pop_back();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return HttpConnection(port).status() == 426; }))
        << sim.Stderr();

    held.clear();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    limit = limit - served + 1;
  }
}

// Starts the host under `limit` descriptors: the number of clients it says it
// serves once listening (then stops it, expecting 0), or -1 when it refused to
// start, with its exit status and stderr.
long ClientsServedUnder(long limit, const char* threads, int* status, std::string* err) {
  const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
  Subprocess sim({kPrlimit, nofile, "--", kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0",
                  "--network-threads", threads, "--quiet"});
  const bool listening = testing_support::WaitForListeningPort(sim) != 0;
  if (listening) sim.Signal(SIGTERM);
  *status = sim.Wait(std::chrono::seconds(20));
  *err = sim.Stderr();
  std::smatch match;
  if (!listening || !std::regex_search(*err, match, std::regex("clients beyond about ([0-9]+) get 503")))
    return -1;
  return std::stol(match[1]);
}

// A limit too low to serve is told at once, with exit status 2. What the host
// holds itself depends on what the test runner left open to it, so the
// limits are found: from one that serves a client downwards, each either
// serves at least one or stops the start, the first such saying no client
// could connect. Too few for the network threads is said as such.
TEST(HostTest, ADescriptorLimitTooLowToServeStopsTheStart) {
  SKIP_WHEN_SANITIZED();
  int status = 0;
  std::string err;
  const long roomy = 40;
  const long served = ClientsServedUnder(roomy, "1", &status, &err);
  ASSERT_GT(served, 0) << err;
  bool refused = false;
  for (long limit = roomy - served + 2; limit > roomy - served - 4 && !refused; --limit) {
    SCOPED_TRACE(limit);
    const long n = ClientsServedUnder(limit, "1", &status, &err);
    if (n >= 0) {
      EXPECT_GE(n, 1) << err;
      EXPECT_EQ(status, 0) << err;
      continue;
    }
    refused = true;
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("no client could connect"), std::string::npos) << err;
    EXPECT_NE(err.find("file descriptors"), std::string::npos) << err;
  }
  EXPECT_TRUE(refused) << "no limit near " << roomy - served << " stopped the start";

  EXPECT_EQ(ClientsServedUnder(30, "16", &status, &err), -1);
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(err.find("cannot start 16 network threads"), std::string::npos) << err;
  EXPECT_NE(err.find("file descriptors"), std::string::npos) << err;
}

TEST(HostTest, BadArgumentsAndHelp) {
  std::string out, err;
  EXPECT_EQ(RunToExit({kSim, "--help"}, &out), 0);
  EXPECT_NE(out.find("--extension"), std::string::npos);
  EXPECT_NE(out.find("OSTREL_EXTENSIONS"), std::string::npos);
  // Asks only for a non-zero status, whereas the bad values below must give exactly 2 and name the
  // option at fault.
  EXPECT_NE(RunToExit({kSim, "--no-such-flag"}, nullptr, &err), 0);
  EXPECT_EQ(RunToExit({kSim, "--listen", "nonsense"}, nullptr, &err), 2);
  EXPECT_NE(err.find("--listen"), std::string::npos);
  // Zero is a well-formed number but too few threads, so this covers the range check rather than
  // the parsing.
  EXPECT_EQ(RunToExit({kSim, "--network-threads", "0"}, nullptr, &err), 2);
  EXPECT_NE(err.find("--network-threads"), std::string::npos) << err;
}

}  // namespace
