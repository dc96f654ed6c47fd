// Tests of the server's connection slots: connections beyond a pool's limit
// are answered 503 at once and never held, clients without the token cannot
// take a token holder's slot, and at the process's descriptor limit new
// clients still get 503 and serving resumes once descriptors are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "support/Subprocess.h"
#include "zelto/server.h"

namespace nettest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kToken[] = "slot-token";
// Longer than any test waits, so that an answer within a test's wait cannot
// come from the server's read timeouts.
constexpr int kLongMs = 60000;

const std::string kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kUpgrade =
    "GET /zelto HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A plain TCP connection to the server, for clients that send nothing, half
// a request, or a request and then look at every byte of the answer.
class Tcp {
 public:
  explicit Tcp(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Tcp() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  bool ok() const { return m_fd >= 0; }

  bool Send(const std::string& data) {
    return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Reads until the server ends the connection (true) or `timeout` passes.
  bool ReadToEnd(std::chrono::milliseconds timeout) {
    return ReadUntil(timeout, [] { return false; });
  }

  // Reads until one whole response (headers and Content-Length bytes) is in,
  // the server ends the connection or `timeout` passes; true for a response.
  bool ReadResponse(std::chrono::milliseconds timeout) {
    ReadUntil(timeout, [this] { return ResponseComplete(); });
    return ResponseComplete();
  }

  // True when the server has neither closed the connection nor sent a byte
  // that was not read yet.
  bool Silent() {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 && !m_closed;
  }

  int status() const { return m_in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(m_in.c_str() + 9) : 0; }
  // The header block, names lower-cased.
  std::string headers() const {
    std::string h = m_in.substr(0, m_in.find("\r\n\r\n"));
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h;
  }
  std::string body() const {
    size_t end = m_in.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : m_in.substr(end + 4);
  }
  bool closed() const { return m_closed; }
  void Forget() { m_in.clear(); }

 private:
  template <typename Done>
  bool ReadUntil(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_closed && !done()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        m_closed = true;  // end of stream or reset
      } else {
        m_in.append(chunk, static_cast<size_t>(n));
      }
    }
    return m_closed;
  }

  bool ResponseComplete() const {
    size_t end = m_in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::smatch m;
    std::string h = headers();
    size_t length = std::regex_search(h, m, std::regex("content-length: *([0-9]+)")) ? std::stoul(m[1]) : 0;
    return m_in.size() >= end + 4 + length;
  }

  int m_fd = -1;
  std::string m_in;
  bool m_closed = false;
};

// Sockets of the server's side of `port` that are established: connections
// it accepted and holds, and any still waiting in its listen queue.
size_t ServerSideSockets(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // titles
  size_t n = 0;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) ++n;
  }
  return n;
}

// Connections in the main pool: all but the pre-token ones, read twice alike
// so that a connection coming or going between the two counts is not seen.
size_t MainSlotsTaken(const zelto::Server& server) {
  for (;;) {
    const size_t all = server.GetConnectionCount();
    const size_t unauthenticated = server.GetUnauthenticatedCount();
    if (all == server.GetConnectionCount() && unauthenticated == server.GetUnauthenticatedCount())
      return all - unauthenticated;
  }
}

json Parse(const std::optional<Frame>& f) {
  return f && f->opcode == 1 ? json::parse(f->payload, nullptr, false) : json();
}

// Whether `c` was refused the way every refused connection is: a 503 with
// a short plain-text body, and the end of the connection, within a second.
::testing::AssertionResult RefusedAtOnce(Tcp& c) {
  if (!c.ReadToEnd(1s))
    return ::testing::AssertionFailure() << "not closed within a second; got: " << c.headers();
  const std::string h = c.headers();
  if (c.status() != 503 || h.find("connection: close") == std::string::npos ||
      h.find("content-type: text/plain") == std::string::npos || c.body().empty())
    return ::testing::AssertionFailure() << "not a 503 as expected: " << h << "\n\n" << c.body();
  return ::testing::AssertionSuccess();
}

// Sends this process's stderr (the server's log) to a file while it lives.
class StderrToFile {
 public:
  StderrToFile() : m_path(fs::temp_directory_path() / ("zelto-slots-log-" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_ok = m_saved >= 0 && fd >= 0 && ::dup2(fd, 2) >= 0;
    if (fd >= 0) ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (m_saved >= 0) {
      ::dup2(m_saved, 2);
      ::close(m_saved);
    }
    std::error_code ignored;
    fs::remove(m_path, ignored);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  bool ok() const { return m_ok; }
  std::vector<std::string> Lines() const {
    std::ifstream in(m_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path m_path;
  int m_saved = -1;
  bool m_ok = false;
};

class SlotsTest : public NetFixture {
 protected:
  void TearDown() override {
    NetFixture::TearDown();
    if (!m_webRoot.empty()) {
      std::error_code ignored;
      fs::remove_all(m_webRoot, ignored);
    }
  }

  // Limits that leave no timer to the test's pace, with a web root.
  zelto::ServerOptions PageServer(const std::string& token, size_t maxConnections,
                                  size_t maxUnauthenticated) {
    zelto::ServerOptions options;
    options.token = token;
    options.webRoot = WebRoot();
    options.limits.maxConnections = maxConnections;
    options.limits.maxUnauthenticated = maxUnauthenticated;
    options.limits.unauthenticatedHelloMs = kLongMs;
    options.limits.helloTimeoutMs = kLongMs;
    return options;
  }

  std::string WebRoot() {
    if (m_webRoot.empty()) {
      m_webRoot = fs::temp_directory_path() / ("zelto-slots-" + std::to_string(::getpid()));
      fs::create_directories(m_webRoot);
      std::ofstream(m_webRoot / "index.html") << "<p>page</p>";
    }
    return m_webRoot.string();
  }

  fs::path m_webRoot;
};

TEST_F(SlotsTest, ConnectionsBeyondTheLimitGet503AtOnceAndAreNotHeld) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxConnections = 4;
  options.limits.helloTimeoutMs = kLongMs;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();

  std::vector<std::unique_ptr<Tcp>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Tcp>(port));
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 4; })) << server.GetConnectionCount();

  // What the client sends first makes no difference: it is not read.
  struct Case {
    const char* what;
    std::string sends;
  } cases[] = {
      {"nothing", ""},
      {"a request", kGet},
      {"an upgrade", kUpgrade},
      {"half a request", "GET / HTTP/1.1\r\nHo"},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tcp extra(port);
    ASSERT_TRUE(extra.ok());
    if (!c.sends.empty()) {
      ASSERT_TRUE(extra.Send(c.sends));
    }
    ASSERT_TRUE(RefusedAtOnce(extra));
    ++refused;
    ASSERT_TRUE(WaitUntil([&] { return server.GetRefusedCount() == refused; })) << server.GetRefusedCount();
  }
  auto ws = RawWebSocket::Connect(port);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status(), 503);
  ++refused;

  // A crowd at once: every one answered, none kept.
  std::vector<std::unique_ptr<Tcp>> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<Tcp>(port));
  for (auto& c : crowd) {
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->ReadToEnd(5s));
    EXPECT_EQ(c->status(), 503);
  }
  refused += crowd.size();
  EXPECT_TRUE(WaitUntil([&] { return server.GetRefusedCount() == refused; })) << server.GetRefusedCount();
  EXPECT_EQ(server.GetConnectionCount(), 4u);
  EXPECT_TRUE(WaitUntil([&] { return ServerSideSockets(port) == 4; })) << ServerSideSockets(port);
  for (auto& h : held) EXPECT_TRUE(h->Silent()) << "a connection holding a slot was disturbed";

  // A slot given back is taken by the next client, which is served.
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 3; }));
  Tcp next(port);
  ASSERT_TRUE(next.Send(kGet));
  ASSERT_TRUE(next.ReadResponse(5s));
  EXPECT_EQ(next.status(), 404);  // no web root: served, not refused
  EXPECT_EQ(server.GetRefusedCount(), refused);
}

TEST_F(SlotsTest, RefusalsAreLoggedAtMostOncePerSecondWithTheirCount) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxConnections = 1;
  options.limits.helloTimeoutMs = kLongMs;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();
  Tcp held(port);
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));

  StderrToFile log;
  ASSERT_TRUE(log.ok());
  constexpr uint64_t kCrowd = 40;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kCrowd; ++i) {
    Tcp extra(port);
    ASSERT_TRUE(extra.ok());
    ASSERT_TRUE(RefusedAtOnce(extra)) << i;
  }
  // The lines add up to every refusal, the last ones reported once a second
  // has passed since the line before.
  std::vector<uint64_t> counts;
  auto reported = [&] {
    counts.clear();
    uint64_t sum = 0;
    std::smatch m;
    const std::regex line("refused ([0-9]+) connections? since the last report");
    for (const std::string& l : log.Lines())
      if (std::regex_search(l, m, line)) {
        counts.push_back(std::stoull(m[1]));
        sum += counts.back();
      }
    return sum;
  };
  EXPECT_TRUE(WaitUntil([&] { return reported() == kCrowd; }))
      << reported() << " of " << kCrowd << " reported";
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server.GetRefusedCount(), kCrowd);
  // Line k comes at least k seconds after the first.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_GE(counts.size(), 1u);
  EXPECT_LE(counts.size(), static_cast<size_t>(seconds) + 1) << "more than one line per second";
}

TEST_F(SlotsTest, ClientsWithoutTheTokenCannotKeepATokenHolderOut) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.token = kToken;
  options.limits.maxConnections = 3;
  options.limits.maxUnauthenticated = 3;
  options.limits.unauthenticatedHelloMs = 2000;
  options.limits.helloTimeoutMs = kLongMs;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();
  ZELTO_Inst first = NewInstance();
  zelto::ClientOptions withToken;
  withToken.token = kToken;
  zelto::Client& holder = StartClient(first, port, withToken);

  // Far more clients without the token than there are slots of either
  // kind: idle ones, and upgraded ones that never say hello.
  std::vector<std::unique_ptr<Tcp>> idle;
  std::vector<std::unique_ptr<RawWebSocket>> silent;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Tcp>(port));
    silent.push_back(RawWebSocket::Connect(port));
    ASSERT_TRUE(idle.back()->ok() && silent.back());
    EXPECT_LE(server.GetUnauthenticatedCount(), 3u);
  }
  EXPECT_EQ(MainSlotsTaken(server), 1u) << "a client without the token took a main slot";

  // While they are all still open, a second token holder gets in, and the
  // first one is served throughout.
  ZELTO_Inst second = NewInstance();
  zelto::Client& newcomer = StartClient(second, port, withToken, /*waitForSnapshot=*/false);
  EXPECT_TRUE(newcomer.WaitForSnapshot(10s)) << newcomer.GetLastError();
  Put(first, "/holder/still", zelto::Value::MakeDouble(1));
  EXPECT_TRUE(holder.Sync(5s));
  EXPECT_TRUE(HasDouble(inst, "/holder/still", 1));
  EXPECT_EQ(holder.GetSnapshotCount(), 1u) << "the first token holder lost its connection";

  // Each of them was held for the short hello time at most, far below
  // helloTimeoutMs, or until newer ones took its place, and was answered
  // nothing but 503, the close of no hello, or a dropped connection.
  for (auto& c : idle) {
    EXPECT_TRUE(c->ReadToEnd(10s));
    EXPECT_TRUE(c->status() == 503 || c->body().empty()) << c->headers();
  }
  for (auto& ws : silent) {
    EXPECT_EQ(ws->status(), 101);
    const int close = ws->WaitForClose(10s);
    EXPECT_TRUE(close == 1008 || close == -1) << close;
    ws.reset();
  }
  EXPECT_GE(server.GetRefusedCount(), 40u - 3u) << "the pre-token pool never turned over";
  EXPECT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedCount() == 0; }));
  EXPECT_EQ(server.GetConnectionCount(), 2u);
}

// The pre-token pool turns over oldest first, so a client that reconnects
// as fast as it is dropped cannot keep a token holder out: the holder keeps
// its place until as many newer connections as the pool holds have come.
TEST_F(SlotsTest, APoolFullOfClientsWithoutTheTokenGivesWayOldestFirst) {
  ZELTO_Inst inst = NewInstance();
  zelto::Server& server = StartServer(inst, PageServer(kToken, zelto::ServerLimits{}.maxConnections, 4));
  const uint16_t port = server.GetPort();
  auto connect = [&] {
    auto ws = RawWebSocket::Connect(port);
    EXPECT_TRUE(ws && ws->status() == 101);
    return ws;
  };
  std::vector<std::unique_ptr<RawWebSocket>> older, newer;
  for (int i = 0; i < 4; ++i) older.push_back(connect());
  ASSERT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedCount() == 4; }));
  auto holder = connect();
  for (int i = 0; i < 3; ++i) newer.push_back(connect());
  auto first = holder->Hello(kToken);
  ASSERT_TRUE(first);
  EXPECT_NE(first->payload.find("\"snapshot\""), std::string::npos) << first->payload;
  for (auto& ws : older) EXPECT_EQ(ws->WaitForClose(10s), -1) << "an older connection was not dropped";
  for (auto& ws : newer) EXPECT_EQ(ws->WaitForClose(100ms), -2) << "a newer connection was dropped";
  EXPECT_EQ(server.GetRefusedCount(), 4u);
  EXPECT_EQ(server.GetUnauthenticatedCount(), 3u);
  EXPECT_EQ(MainSlotsTaken(server), 1u);
}

// Clients without the token that connect, send nothing and reconnect the
// moment they are dropped, as many as there are slots several times over:
// the pool turns them over among themselves, and a token holder, which sends
// its request at once, gets in on practically every try.
TEST_F(SlotsTest, ClientsThatSendNothingAndReconnectInALoopDoNotKeepATokenHolderOut) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.token = kToken;  // the default pools and times
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();

  constexpr int kLoopers = 100;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reconnects{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&] {
      std::vector<int> fds;
      auto open = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
      };
      for (int i = 0; i < kLoopers / 4; ++i) fds.push_back(open());
      while (!stop) {
        std::vector<pollfd> polls;
        for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 10);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] >= 0 && polls[i].revents == 0) continue;
          if (fds[i] >= 0) ::close(fds[i]);  // dropped (answered 503 or reset): again at once
          fds[i] = open();
          reconnects.fetch_add(1, std::memory_order_relaxed);
        }
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return server.GetRefusedCount() > 1000; })) << "the loop never filled the pool";

  constexpr int kTries = 200;
  int gotIn = 0;
  for (int i = 0; i < kTries; ++i) {
    auto ws = RawWebSocket::Connect(port);
    if (!ws || ws->status() != 101) continue;
    auto first = ws->Hello(kToken);
    if (first && first->payload.find("\"snapshot\"") != std::string::npos) ++gotIn;
  }
  stop = true;
  for (auto& t : loops) t.join();
  std::printf(
      "slots: a token holder got in %d times of %d while %d clients without the token "
      "reconnected %llu times\n",
      gotIn, kTries, kLoopers, static_cast<unsigned long long>(reconnects.load()));
  EXPECT_GE(gotIn, kTries * 99 / 100);
}

TEST_F(SlotsTest, TokenHolderFindingEveryMainSlotTakenIsClosedWith1013) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.token = kToken;
  options.limits.maxConnections = 2;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();
  std::vector<std::unique_ptr<RawWebSocket>> in;
  for (int i = 0; i < 2; ++i) {
    in.push_back(RawWebSocket::Connect(port));
    ASSERT_TRUE(in.back() && in.back()->status() == 101);
    EXPECT_EQ(Parse(in.back()->Hello(kToken)).value("type", ""), "snapshot");
  }
  ASSERT_EQ(server.GetConnectionCount(), 2u);

  // It passes the pre-token pool; with the token accepted it needs a main
  // slot, and there is none.
  auto late = RawWebSocket::Connect(port);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->status(), 101);
  ASSERT_TRUE(late->SendText(R"({"type":"hello","version":1,"token":")" + std::string(kToken) + "\"}"));
  EXPECT_EQ(late->WaitForClose(), 1013);
  late.reset();
  EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 2; }));

  in.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));
  auto again = RawWebSocket::Connect(port);
  ASSERT_TRUE(again && again->status() == 101);
  EXPECT_EQ(Parse(again->Hello(kToken)).value("type", ""), "snapshot");
  EXPECT_EQ(server.GetUnauthenticatedCount(), 0u);
}

TEST_F(SlotsTest, ClientsWithoutTheTokenHaveTheShortHelloTimeFromTheirAccept) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.token = kToken;
  options.limits.unauthenticatedHelloMs = 300;
  options.limits.helloTimeoutMs = kLongMs;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();

  // Each is closed well before helloTimeoutMs, without an answer.
  struct Case {
    const char* what;
    std::string sends;
  } cases[] = {
      {"nothing", ""},
      {"half a request", "GET / HTTP/1.1\r\nHo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tcp client(port);
    ASSERT_TRUE(client.ok());
    if (!c.sends.empty()) {
      ASSERT_TRUE(client.Send(c.sends));
    }
    EXPECT_TRUE(client.ReadToEnd(10s));
    EXPECT_EQ(client.status(), 0) << client.headers();
  }
  auto ws = RawWebSocket::Connect(port);
  ASSERT_TRUE(ws && ws->status() == 101);
  EXPECT_EQ(ws->WaitForClose(10s), 1008) << "an upgraded client without hello";
  ws.reset();
  EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }));

  // Without a token, helloTimeoutMs applies: the same client is still open.
  ZELTO_Inst open = NewInstance();
  zelto::ServerOptions noToken = options;
  noToken.token.clear();
  zelto::Server& plain = StartServer(open, noToken);
  Tcp waiting(plain.GetPort());
  ASSERT_TRUE(WaitUntil([&] { return plain.GetConnectionCount() == 1; }));
  Tcp cut(port);  // against the server with the token, opened at the same time
  EXPECT_TRUE(cut.ReadToEnd(10s));
  EXPECT_TRUE(waiting.Silent()) << "without a token the short hello time applied";
}

TEST_F(SlotsTest, PagesAreServedFromThePreTokenPoolOneRequestPerConnection) {
  struct Case {
    const char* what;
    std::string token;
    bool keepAlive;  // the connection answers a second request
  } cases[] = {
      {"with a token", kToken, false},
      {"without a token", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZELTO_Inst inst = NewInstance();
    zelto::Server& server = StartServer(inst, PageServer(c.token, 2, 2));
    const uint16_t port = server.GetPort();
    ZELTO_Inst clientInst = NewInstance();
    zelto::ClientOptions clientOptions;
    clientOptions.token = c.token;
    StartClient(clientInst, port, clientOptions);

    Tcp page(port);
    ASSERT_TRUE(page.Send(kGet));  // HTTP/1.1: keep-alive unless said otherwise
    ASSERT_TRUE(page.ReadResponse(5s));
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.body(), "<p>page</p>");
    if (c.keepAlive) {
      page.Forget();
      ASSERT_TRUE(page.Send(kGet));
      ASSERT_TRUE(page.ReadResponse(5s));
      EXPECT_EQ(page.status(), 200);
      EXPECT_TRUE(page.Silent());
    } else {
      EXPECT_NE(page.headers().find("connection: close"), std::string::npos) << page.headers();
      EXPECT_TRUE(page.ReadToEnd(5s)) << "the server kept a connection without the token open";
    }
  }
}

TEST_F(SlotsTest, WithATokenPagesNeverTakeAMainSlot) {
  ZELTO_Inst inst = NewInstance();
  zelto::Server& server = StartServer(inst, PageServer(kToken, 1, 2));
  const uint16_t port = server.GetPort();
  ZELTO_Inst clientInst = NewInstance();
  zelto::ClientOptions withToken;
  withToken.token = kToken;
  zelto::Client& holder = StartClient(clientInst, port, withToken);

  // The only main slot is taken, yet the page is served.
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 200);
  // Its connection leaves the pre-token pool once the server sees it close;
  // until then it would take a place below.
  ASSERT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedCount() == 0; }));
  // Clients without the token fill their own pool; the page is still
  // served, in the place of the one that waited longest, and the token
  // holder is not touched.
  Tcp a(port), b(port);
  ASSERT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedCount() == 2; }));
  Tcp page(port);
  ASSERT_TRUE(page.Send(kGet));
  ASSERT_TRUE(page.ReadResponse(5s));
  EXPECT_EQ(page.status(), 200);
  EXPECT_TRUE(RefusedAtOnce(a));
  EXPECT_TRUE(b.Silent());
  EXPECT_LE(server.GetConnectionCount(), 3u);
  EXPECT_TRUE(holder.IsConnected());
  EXPECT_EQ(holder.GetSnapshotCount(), 1u);
}

// Lowers the soft RLIMIT_NOFILE to a few descriptors above those open now,
// takes every free one, and restores all on destruction.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename()));
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    if (!m_lowered) return;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        m_exhausted = errno == EMFILE;
        break;
      }
      m_fillers.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    FreeAll();
    if (m_lowered) ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }
  bool ok() const { return m_lowered && m_exhausted && !m_fillers.empty(); }
  // Gives one descriptor back, for the test's own client socket.
  void FreeOne() {
    ::close(m_fillers.back());
    m_fillers.pop_back();
  }
  void FreeAll() {
    for (int fd : m_fillers) ::close(fd);
    m_fillers.clear();
  }

 private:
  rlimit m_saved{};
  bool m_lowered = false;
  bool m_exhausted = false;
  std::vector<int> m_fillers;
};

// CPU time this process has used, user and system.
std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A connection made with the one descriptor left. The kernel reserves a
// descriptor for every accept before it looks for a connection, so the
// server's own accept can hold that one for an instant: try again then.
std::unique_ptr<Tcp> ConnectWithTheLastDescriptor(uint16_t port) {
  std::unique_ptr<Tcp> client;
  WaitUntil([&] {
    client = std::make_unique<Tcp>(port);
    return client->ok();
  });
  return client;
}

TEST_F(SlotsTest, AtTheDescriptorLimitNewClientsGet503AndServingResumesAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build open a pipe to probe memory
  // before they trust a vtable; with every descriptor taken they report a
  // bad one where there is none.
  GTEST_SKIP() << "needs file descriptors the sanitizers take for themselves";
#endif
  ZELTO_Inst inst = NewInstance();
  Put(inst, "/k", zelto::Value::MakeDouble(7));
  zelto::ServerOptions options;
  options.webRoot = WebRoot();
  options.limits.helloTimeoutMs = kLongMs;
  zelto::Server& server = StartServer(inst, options);
  const uint16_t port = server.GetPort();
  // Opened before: a client that asks for the page while descriptors run out.
  Tcp early(port);
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));

  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    // The file cannot be opened: the answer says why instead of "not found".
    ASSERT_TRUE(early.Send(kGet));
    ASSERT_TRUE(early.ReadResponse(5s));
    EXPECT_EQ(early.status(), 503) << early.headers();
    // A new client (its socket takes the one descriptor given back) is
    // answered 503 at once, through the server's spare descriptor, and again
    // for the next one: the spare is taken back each time.
    exhausted.FreeOne();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto client = ConnectWithTheLastDescriptor(port);
      ASSERT_TRUE(client->ok());
      ASSERT_TRUE(RefusedAtOnce(*client));
      if (round > 0) continue;
      // While the test holds the last descriptor the server waits for the
      // next connection; it does not spin trying to accept one.
      const auto cpuBefore = ProcessCpuTime();
      const auto wallBefore = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(200ms);
      const auto wall = std::chrono::steady_clock::now() - wallBefore;
      EXPECT_LT(ProcessCpuTime() - cpuBefore, wall / 4);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.GetRefusedCount() == 3; })) << server.GetRefusedCount();
  }

  // Descriptors free again: the server serves as before.
  early.Forget();
  ASSERT_TRUE(early.Send(kGet));
  ASSERT_TRUE(early.ReadResponse(5s));
  EXPECT_EQ(early.status(), 200);
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 200);
  auto ws = RawWebSocket::Connect(port);
  ASSERT_TRUE(ws && ws->status() == 101);
  json snapshot = Parse(ws->Hello());
  EXPECT_EQ(snapshot.value("type", ""), "snapshot");
  EXPECT_EQ(server.GetRefusedCount(), 3u);
}

// The host's options set the limits its clients meet.
TEST(HostLimitsTest, MaxConnectionsAndMaxEntriesAreTheHostsLimits) {
  testing_support::Subprocess sim({std::string(DRIVORA_BIN_DIR) + "/ostrel-sim", "--listen", "127.0.0.1:0",
                                   "--quiet", "--max-connections", "2", "--max-entries", "40"});
  const uint16_t port = testing_support::WaitForListeningPort(sim);
  ASSERT_NE(port, 0) << sim.Stderr();

  auto writer = RawWebSocket::Connect(port);
  ASSERT_TRUE(writer && writer->status() == 101);
  auto snapshot = writer->Hello();
  ASSERT_TRUE(snapshot);
  const size_t present = json::parse(snapshot->payload)["entries"].size();
  ASSERT_LT(present, 40u);
  auto second = RawWebSocket::Connect(port);
  ASSERT_TRUE(second && second->status() == 101);
  auto third = RawWebSocket::Connect(port);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status(), 503);

  size_t accepted = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(writer->SendText(R"({"type":"set","id":)" + std::to_string(i) +
                                 R"(,"entries":[{"key":"/new/)" + std::to_string(i) +
                                 R"(","kind":"double","value":1}]})"));
    auto ack = writer->ReadTextContaining("\"ack\"");
    ASSERT_TRUE(ack);
    accepted += json::parse(*ack)["applied"].get<size_t>();
  }
  EXPECT_EQ(present + accepted, 40u);
}

// With several network threads, the clients are shared among them (one
// each here) and every client still sees what the others write, in order.
TEST(HostLimitsTest, ClientsServedOnSeveralNetworkThreadsSeeEachOthersWrites) {
  testing_support::Subprocess sim({std::string(DRIVORA_BIN_DIR) + "/ostrel-sim", "--listen", "127.0.0.1:0",
                                   "--quiet", "--network-threads", "3"});
  const uint16_t port = testing_support::WaitForListeningPort(sim);
  ASSERT_NE(port, 0) << sim.Stderr();
  constexpr int kClients = 3, kWrites = 20;
  std::vector<std::unique_ptr<RawWebSocket>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(RawWebSocket::Connect(port));
    ASSERT_TRUE(clients.back() && clients.back()->status() == 101);
    ASSERT_TRUE(clients.back()->Hello());
  }
  for (int i = 1; i <= kWrites; ++i)
    for (int c = 0; c < kClients; ++c)
      ASSERT_TRUE(clients[c]->SendText(R"({"type":"set","entries":[{"key":"/threads/)" + std::to_string(c) +
                                       R"(","kind":"double","value":)" + std::to_string(i) + "}]}"));
  for (int reader = 0; reader < kClients; ++reader) {
    SCOPED_TRACE(reader);
    std::vector<double> last(kClients, 0);  // what the reader last saw of each writer
    while (std::count(last.begin(), last.end(), double{kWrites}) < kClients) {
      auto frame = clients[reader]->Read();
      ASSERT_TRUE(frame) << "seen: " << last[0] << ", " << last[1] << ", " << last[2];
      json message = json::parse(frame->payload);
      if (message.value("type", "") != "update") continue;
      for (const auto& entry : message["entries"]) {
        const std::string key = entry["key"];
        if (key.rfind("/threads/", 0) != 0) continue;
        const int writer = std::stoi(key.substr(9));
        const double value = entry["value"];
        EXPECT_GT(value, last[writer]) << key;  // updates never go back
        last[writer] = value;
      }
    }
  }
}

}  // namespace
}  // namespace nettest
