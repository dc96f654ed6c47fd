// Tests of zelto::Server and zelto::Client together, in one process, each
// side with its own instance, over 127.0.0.1. Broken and hostile input, and
// what it leaves of the other clients, is in bad_input_test.cpp.
#include "zelto/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "zelto/client.h"
#include "zelto/peer.h"

namespace nettest {
namespace {

using nlohmann::json;
using zelto::Value;

json Parse(const std::optional<Frame>& f) {
  return f && f->opcode == 1 ? json::parse(f->payload, nullptr, false) : json();
}

// A raw client past hello; the snapshot it received is in `snapshot`.
struct RawSession {
  std::unique_ptr<RawWebSocket> ws;
  json snapshot;
};

RawSession OpenRaw(uint16_t port, const std::string& token = {}) {
  RawSession s;
  s.ws = RawWebSocket::Connect(port);
  EXPECT_TRUE(s.ws);
  if (!s.ws) return s;
  EXPECT_EQ(s.ws->status(), 101);
  s.snapshot = Parse(s.ws->Hello(token));
  EXPECT_EQ(s.snapshot.value("type", ""), "snapshot");
  return s;
}

// The next error frame's code (skipping updates), or "" when none comes.
std::string NextErrorCode(RawWebSocket& ws) {
  auto text = ws.ReadTextContaining("\"error\"");
  return text ? json::parse(*text).value("code", "") : "";
}

// Writes `value` to PREFIX0 .. PREFIX(n-1), one set each, and returns how
// many the server applied; -1 when an ack did not come.
int WriteEach(RawWebSocket& ws, const std::string& prefix, int n, const std::string& kind,
              const std::string& value) {
  int applied = 0;
  for (int i = 0; i < n; ++i) {
    if (!ws.SendText(R"({"type":"set","id":)" + std::to_string(i) + R"(,"entries":[{"key":")" + prefix +
                     std::to_string(i) + R"(","kind":")" + kind + R"(","value":)" + value + "}]}"))
      return -1;
    auto ack = ws.ReadTextContaining("\"ack\"");
    if (!ack) return -1;
    applied += json::parse(*ack)["applied"].get<int>();
  }
  return applied;
}

class ServerClientTest : public NetFixture {};

TEST_F(ServerClientTest, SnapshotMirrorsTheServerTableExactly) {
  ZELTO_Inst serverInst = NewInstance();
  Put(serverInst, "/b", Value::MakeBoolean(true));
  Put(serverInst, "/d/nan", Value::MakeDouble(std::numeric_limits<double>::quiet_NaN()));
  Put(serverInst, "/d/negzero", Value::MakeDouble(-0.0));
  Put(serverInst, "/d/tiny", Value::MakeDouble(4.9406564584124654e-324));
  Put(serverInst, "/d/inf", Value::MakeDouble(-std::numeric_limits<double>::infinity()));
  Put(serverInst, "/s", Value::MakeString("h\xc3\xa9llo \"quoted\"\n"));
  Put(serverInst, "/a/d", Value::MakeDoubleArray({-0.0, 4.9406564584124654e-324, std::nan(""), 0.1}));
  Put(serverInst, "/a/b", Value::MakeBooleanArray({1, 0, 1}));
  Put(serverInst, "/a/empty", Value::MakeDoubleArray({}));
  auto& server = StartServer(serverInst);

  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetSnapshotCount(), 1u);
  auto want = zelto::GetEntries(serverInst, "");
  auto got = zelto::GetEntries(clientInst, "");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_TRUE(*got[i].value == *want[i].value) << want[i].name;
  }
}

TEST_F(ServerClientTest, ClientWriteReachesServerListenersAsRemoteUpdate) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  Recorder onServer(serverInst, ZELTO_NOTIFY_UPDATE);
  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());

  Put(clientInst, "/sim/x", Value::MakeDouble(2.5));
  ASSERT_TRUE(onServer.WaitFor("/sim/x", [](const Recorder::Call& c) {
    return c.value->GetDouble() == 2.5 && (c.flags & ZELTO_NOTIFY_UPDATE) && (c.flags & ZELTO_NOTIFY_NEW);
  }));
  EXPECT_TRUE(client.Sync(5s));
}

TEST_F(ServerClientTest, SyncReturnsOnlyOnceTheServerHoldsTheWrite) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());
  for (int i = 0; i < 30; ++i) {
    Put(clientInst, "/sync/a", Value::MakeDouble(i));
    Put(clientInst, "/sync/b" + std::to_string(i % 3), Value::MakeDouble(i));
    ASSERT_TRUE(client.Sync(5s));
    ASSERT_TRUE(HasDouble(serverInst, "/sync/a", i)) << i;
    ASSERT_TRUE(HasDouble(serverInst, "/sync/b" + std::to_string(i % 3), i)) << i;
  }
}

TEST_F(ServerClientTest, ServerWriteReachesClientListeners) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  ZELTO_Inst clientInst = NewInstance();
  Recorder onClient(clientInst, ZELTO_NOTIFY_UPDATE);
  StartClient(clientInst, server.GetPort());

  Put(serverInst, "/srv/s", Value::MakeString("from server"));
  zelto::Flush(serverInst);
  ASSERT_TRUE(onClient.WaitFor(
      "/srv/s", [](const Recorder::Call& c) { return c.value->GetString() == "from server"; }));
}

TEST_F(ServerClientTest, OwnWritesComeBackMarkedOwnToTheWriterOnly) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  RawSession writer = OpenRaw(server.GetPort());
  RawSession other = OpenRaw(server.GetPort());
  ASSERT_TRUE(writer.ws->SendText(R"({"type":"set","entries":[{"key":"/own","kind":"double","value":1}]})"));

  auto mine = writer.ws->ReadTextContaining("/own");
  auto theirs = other.ws->ReadTextContaining("/own");
  ASSERT_TRUE(mine && theirs);
  json m = json::parse(*mine);
  json t = json::parse(*theirs);
  EXPECT_EQ(m["type"], "update");
  EXPECT_EQ(m["entries"][0]["own"], true);
  EXPECT_FALSE(t["entries"][0].contains("own"));
  EXPECT_EQ(t["entries"][0]["value"], 1.0);
}

TEST_F(ServerClientTest, MirrorDoesNotReportItsOwnEchoAsARemoteChange) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  ZELTO_Inst clientInst = NewInstance();
  Recorder onClient(clientInst, ZELTO_NOTIFY_UPDATE);
  auto& client = StartClient(clientInst, server.GetPort());

  Put(clientInst, "/mine", Value::MakeDouble(1));
  ASSERT_TRUE(client.Sync(5s));
  // A later server change: once it is heard, the echo of /mine has been applied.
  Put(serverInst, "/marker", Value::MakeBoolean(true));
  zelto::Flush(serverInst);
  ASSERT_TRUE(onClient.WaitFor("/marker"));
  for (const auto& c : onClient.Calls()) EXPECT_NE(c.key, "/mine");
  EXPECT_TRUE(HasDouble(clientInst, "/mine", 1));
}

TEST_F(ServerClientTest, TwoClientsConvergeAfterConcurrentWrites) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  ZELTO_Inst a = NewInstance();
  ZELTO_Inst b = NewInstance();
  auto& ca = StartClient(a, server.GetPort());
  auto& cb = StartClient(b, server.GetPort());

  auto writer = [](ZELTO_Inst inst, double base) {
    for (int i = 0; i < 2000; ++i) Put(inst, "/k" + std::to_string(i % 8), Value::MakeDouble(base + i));
  };
  std::thread ta(writer, a, 100000);
  std::thread tb(writer, b, 200000);
  ta.join();
  tb.join();
  ASSERT_TRUE(ca.Sync(5s));
  ASSERT_TRUE(cb.Sync(5s));

  auto same = [&] {
    for (int k = 0; k < 8; ++k) {
      std::string key = "/k" + std::to_string(k);
      auto s = Get(serverInst, key);
      auto va = Get(a, key);
      auto vb = Get(b, key);
      if (!s || !va || !vb || !(*s == *va) || !(*s == *vb)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(same));
}

// A write the server refuses must not stay in the writer's mirror: the mirror
// takes back the server's value (or, for a key the server does not hold, no
// value), so it ends holding exactly the server's table.
TEST_F(ServerClientTest, MirrorTakesBackWritesTheServerRefused) {
  ZELTO_Inst serverInst = NewInstance();
  Put(serverInst, "/kept", Value::MakeDouble(1));
  Put(serverInst, "/view/enabled", Value::MakeBoolean(false));
  zelto::ServerOptions options;
  options.readOnlyPrefixes.push_back("/view/");
  auto& server = StartServer(serverInst, options);
  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());
  std::atomic<int> refusals{0};
  client.SetErrorHandler([&](const zelto::ServerError&) { ++refusals; });

  struct Case {
    const char* what;
    std::string key;
    std::shared_ptr<Value> value;
  };
  const Case cases[] = {
      {"string over the limit on an existing key", "/kept", Value::MakeString(std::string(5000, 'X'))},
      {"read-only key the server holds", "/view/enabled", Value::MakeBoolean(true)},
      {"read-only key the server lacks", "/view/new", Value::MakeBoolean(true)},
      {"key over the length limit", "/" + std::string(300, 'k'), Value::MakeDouble(2)},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(clientInst, c.key, c.value);
    ASSERT_TRUE(client.Sync(5s));
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return refusals.load() == expected; }));
    auto onServer = Get(serverInst, c.key);
    EXPECT_TRUE(WaitUntil([&] {
      auto mine = Get(clientInst, c.key);
      return onServer ? mine && *mine == *onServer : mine == nullptr;
    })) << "the mirror kept the refused value";
  }
  std::vector<std::string> serverKeys, clientKeys;
  for (const auto& e : zelto::GetEntries(serverInst, "")) serverKeys.push_back(e.name);
  for (const auto& e : zelto::GetEntries(clientInst, "")) clientKeys.push_back(e.name);
  EXPECT_EQ(clientKeys, serverKeys);
}

// The table is bounded by bytes, not only by entries: strings made of
// control characters (six bytes each on the wire) cannot grow it past the
// limit, while writes that keep or shrink an entry still go through.
TEST_F(ServerClientTest, TableIsBoundedByBytes) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxTableBytes = 64 * 1024;
  auto& server = StartServer(serverInst, options);
  RawSession writer = OpenRaw(server.GetPort());
  const std::string controls = json(std::string(4000, '\x01')).dump();
  const int accepted = WriteEach(*writer.ws, "/bloat/", 40, "string", controls);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 40);
  size_t bytes = 0;
  for (const auto& e : zelto::GetEntries(serverInst, "/bloat/")) bytes += 6 * e.value->GetString().size();
  EXPECT_LE(bytes, options.limits.maxTableBytes);
  ASSERT_TRUE(writer.ws->SendText(R"({"type":"set","entries":[{"key":"/bloat/99","kind":"string","value":)" +
                                  controls + "}]}"));
  EXPECT_EQ(NextErrorCode(*writer.ws), "table_too_large");
  // Shrinking an entry is fine, and then there is room again.
  ASSERT_TRUE(writer.ws->SendText(
      R"({"type":"set","id":100,"entries":[{"key":"/bloat/0","kind":"string","value":""},)"
      R"({"key":"/bloat/new","kind":"double","value":1}]})"));
  auto ack = writer.ws->ReadTextContaining("\"ack\"");
  ASSERT_TRUE(ack);
  EXPECT_EQ(json::parse(*ack)["applied"], 2);
}

// With no client connected the change feed sleeps, so the server does not
// see the host's own writes as they are made; they must still count in both
// limits once a client comes, before its first write is read.
TEST_F(ServerClientTest, WritesMadeWhileNoClientWasConnectedCountInTheLimits) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxTableBytes = 64 * 1024;
  options.limits.maxTableEntries = 10;
  auto& server = StartServer(serverInst, options);
  const std::string text = R"("kind":"string","value":")" + std::string(4000, 'b') + "\"";
  {
    // No client yet: nine entries, one of them nearly the whole byte limit.
    Put(serverInst, "/local/big", Value::MakeString(std::string(62 * 1024, 'a')));
    for (int i = 0; i < 8; ++i) Put(serverInst, "/local/" + std::to_string(i), Value::MakeDouble(i));
    RawSession writer = OpenRaw(server.GetPort());
    ASSERT_TRUE(writer.ws);
    ASSERT_TRUE(writer.ws->SendText(R"({"type":"set","entries":[{"key":"/local/more",)" + text + "}]}"));
    EXPECT_EQ(NextErrorCode(*writer.ws), "table_too_large");
    EXPECT_EQ(WriteEach(*writer.ws, "/x/", 2, "double", "1"), 1) << "one place was left of ten";
  }
  // After that client left: the big entry shrinks, which makes room for
  // bytes but not for another key. The server counts a local change when
  // the feed hands it out (or, asleep, when the next client wakes it): a
  // client that wrote before then would still find the table full.
  Put(serverInst, "/local/big", Value::MakeDouble(0));
  ASSERT_TRUE(zelto::FlushAndWait(serverInst, 5s));
  RawSession writer = OpenRaw(server.GetPort());
  ASSERT_TRUE(writer.ws);
  EXPECT_EQ(WriteEach(*writer.ws, "/y/", 1, "double", "1"), 0);
  ASSERT_TRUE(writer.ws->SendText(R"({"type":"set","id":7,"entries":[{"key":"/local/0",)" + text + "}]}"));
  auto ack = writer.ws->ReadTextContaining("\"ack\"");
  ASSERT_TRUE(ack);
  EXPECT_EQ(json::parse(*ack)["applied"], 1) << "the shrunk entry's bytes are free again";
}

// Arrays count in the byte limit at their encoded size: entries of 256
// doubles fill a 64 KiB table after a handful, and a client's array writes
// reach the server bit for bit.
TEST_F(ServerClientTest, ArraysTravelExactlyAndCountInTheTableBytes) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxTableBytes = 64 * 1024;
  auto& server = StartServer(serverInst, options);
  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());
  const auto mixed = Value::MakeDoubleArray({-0.0, std::numeric_limits<double>::infinity(), 1.0 / 3.0});
  Put(clientInst, "/arr/mixed", mixed);
  ASSERT_TRUE(client.Sync(5s));
  ASSERT_TRUE(Get(serverInst, "/arr/mixed"));
  EXPECT_TRUE(*Get(serverInst, "/arr/mixed") == *mixed);

  RawSession writer = OpenRaw(server.GetPort());
  std::string longest = "[";
  for (int i = 0; i < 256; ++i) longest += std::string(i ? "," : "") + "-2.2250738585072014e-308";
  longest += "]";
  const int accepted = WriteEach(*writer.ws, "/arr/", 40, "double[]", longest);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 12);  // 64 KiB hold ten of about 6 KiB
}

TEST_F(ServerClientTest, ClientReconnectsAndResyncsAfterServerRestart) {
  ZELTO_Inst serverInst = NewInstance();
  Put(serverInst, "/x", Value::MakeDouble(1));
  auto& first = StartServer(serverInst);
  const uint16_t port = first.GetPort();
  ZELTO_Inst clientInst = NewInstance();
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
  zelto::ClientOptions options;
  options.url = Url(port);
  options.minBackoffMs = 20;
  options.maxBackoffMs = 100;
  m_clients.push_back(std::make_unique<zelto::Client>(clientInst, options));
  zelto::Client& client = *m_clients.back();
  client.SetConnectionHandler([&](bool up) { ++(up ? ups : downs); });
  client.Start();
  ASSERT_TRUE(client.WaitForSnapshot(10s));
  EXPECT_TRUE(HasDouble(clientInst, "/x", 1));

  first.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }));
  Put(serverInst, "/x", Value::MakeDouble(2));
  Put(serverInst, "/new", Value::MakeString("while away"));

  StartServer(serverInst, {}, port);
  ASSERT_TRUE(client.WaitForSnapshot(10s, /*fresh=*/true));
  EXPECT_EQ(client.GetSnapshotCount(), 2u);
  EXPECT_TRUE(HasDouble(clientInst, "/x", 2));
  auto s = Get(clientInst, "/new");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetString(), "while away");
  EXPECT_TRUE(WaitUntil([&] { return ups == 2 && downs == 1; }));
}

TEST_F(ServerClientTest, ClientWithoutReconnectGivesUpAtOnce) {
  ZELTO_Inst clientInst = NewInstance();
  // A port that nothing listens on: bind one, note it, close it.
  ZELTO_Inst serverInst = NewInstance();
  uint16_t port = 0;
  {
    zelto::ServerOptions o;
    o.port = 0;
    zelto::Server s(serverInst, o);
    ASSERT_TRUE(s.Start(nullptr));
    port = s.GetPort();
  }
  zelto::ClientOptions options;
  options.reconnect = false;
  auto& client = StartClient(clientInst, port, options, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.WaitForSnapshot(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(client.GetLastError().find("cannot connect"), std::string::npos) << client.GetLastError();
}

TEST_F(ServerClientTest, TokenIsRequiredWhenConfigured) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.token = "s3cret";
  auto& server = StartServer(serverInst, options);

  for (const std::string token : {"", "wrong", "s3cre", "s3cretX"}) {
    SCOPED_TRACE("token '" + token + "'");
    auto ws = RawWebSocket::Connect(server.GetPort());
    ASSERT_TRUE(ws);
    json answer = Parse(ws->Hello(token));
    EXPECT_EQ(answer.value("code", ""), "unauthorized");
    EXPECT_EQ(ws->WaitForClose(), 1008);
  }
  RawSession good = OpenRaw(server.GetPort(), "s3cret");

  // The client reports the refusal and stops trying.
  ZELTO_Inst clientInst = NewInstance();
  std::atomic<bool> sawUnauthorized{false};
  zelto::ClientOptions co;
  co.token = "wrong";
  co.url = Url(server.GetPort());
  m_clients.push_back(std::make_unique<zelto::Client>(clientInst, co));
  zelto::Client& client = *m_clients.back();
  client.SetErrorHandler([&](const zelto::ServerError& e) { sawUnauthorized = e.code == "unauthorized"; });
  client.Start();
  EXPECT_FALSE(client.WaitForSnapshot(10s));
  EXPECT_TRUE(sawUnauthorized);
  EXPECT_NE(client.GetLastError().find("unauthorized"), std::string::npos) << client.GetLastError();

  zelto::ClientOptions right;
  right.token = "s3cret";
  StartClient(NewInstance(), server.GetPort(), right);
}

TEST_F(ServerClientTest, FrameOverTheLimitGetsAnErrorThenClose1009) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  RawSession s = OpenRaw(server.GetPort());
  const size_t limit = zelto::ServerLimits{}.maxFrameBytes;
  auto padded = [](size_t size) {
    std::string msg = R"({"type":"ping","id":1})";
    msg.insert(msg.size() - 1, std::string(size - msg.size(), ' '));
    return msg;
  };
  ASSERT_TRUE(s.ws->SendText(padded(limit)));
  EXPECT_TRUE(s.ws->ReadTextContaining("pong"));

  ASSERT_TRUE(s.ws->SendText(padded(limit + 1)));
  EXPECT_EQ(NextErrorCode(*s.ws), "frame_too_large");
  EXPECT_EQ(s.ws->WaitForClose(), 1009);

  // A header announcing an absurd length (top bit set) is refused from the
  // header alone, not after waiting for bytes that never come.
  RawSession absurd = OpenRaw(server.GetPort());
  std::string header = "\x81\xFF";
  header += std::string("\x80\0\0\0\0\0\0\0", 8);
  header += "\x12\x34\x56\x78";
  ASSERT_TRUE(absurd.ws->SendRaw(header));
  EXPECT_NE(absurd.ws->WaitForClose(std::chrono::seconds(3)), -2)
      << "the server waited for the frame's bytes";
}

TEST_F(ServerClientTest, SilentClientIsClosedAfterTheHelloTimeout) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.limits.helloTimeoutMs = 100;
  auto& server = StartServer(serverInst, options);
  auto ws = RawWebSocket::Connect(server.GetPort());
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->WaitForClose(10s), 1008);
  EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }));
}

TEST_F(ServerClientTest, ServesPagesOverPlainHttp) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("zelto-pages-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "index.html") << "<p>hi</p>";
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.webRoot = root.string();
  auto& server = StartServer(serverInst, options);
  const uint16_t port = server.GetPort();

  HttpResult index = HttpRequest(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.headers.find("content-type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(index.body, "<p>hi</p>");
  HttpResult head = HttpRequest(port, "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("content-length: 9"), std::string::npos);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(HttpRequest(port, "GET", "/missing.js").status, 404);
  EXPECT_EQ(HttpRequest(port, "POST", "/").status, 405);
  EXPECT_EQ(HttpRequest(port, "GET", "/%2e%2e/%2e%2e/etc/passwd").status, 400);
  EXPECT_EQ(HttpRequest(port, "GET", "/zelto").status, 426);
  auto elsewhere = RawWebSocket::Connect(port, {}, 0, "/other");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status(), 404);
  // The answer to an upgrade of the wrong path names the right one.
  const std::string body = elsewhere->RefusalBody();
  EXPECT_NE(body.find("/zelto"), std::string::npos) << body;
  fs::remove_all(root);
}

TEST_F(ServerClientTest, StopClosesClientsAndCanBeRepeated) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  RawSession s = OpenRaw(server.GetPort());
  ZELTO_Inst clientInst = NewInstance();
  auto& client = StartClient(clientInst, server.GetPort());
  // Stop waits for each close handshake, so the raw client answers while it runs.
  std::thread stopping([&] { server.Stop(); });
  EXPECT_EQ(s.ws->WaitForClose(), 1001);
  stopping.join();
  EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(); }));
  server.Stop();
  EXPECT_EQ(server.GetConnectionCount(), 0u);
}

// A client in the middle of a frame when the server stops gets the rest of
// it, then the close.
TEST_F(ServerClientTest, StopLetsTheFrameInFlightFinishBeforeTheClose) {
  ZELTO_Inst serverInst = NewInstance();
  // A snapshot far larger than both socket buffers, so its write stays in
  // flight while the client reads nothing.
  const std::string big(zelto::kMaxStringBytes, 'x');
  for (int i = 0; i < 1000; ++i) Put(serverInst, "/big/" + std::to_string(i), Value::MakeString(big));
  zelto::ServerOptions options;
  options.limits.sendBufferBytes = 4096;
  auto& server = StartServer(serverInst, options);
  const uint16_t port = server.GetPort();
  auto ws = RawWebSocket::Connect(port, {}, 4096);
  ASSERT_TRUE(ws && ws->status() == 101);
  ASSERT_TRUE(ws->SendText(R"({"type":"hello","version":1,"name":"in-flight"})"));
  ASSERT_TRUE(ws->Buffer(1)) << "the snapshot's write did not begin";

  std::thread stopping([&] { server.Stop(); });
  // Once Stop refuses new clients it has told the sessions to close.
  EXPECT_TRUE(WaitUntil([&] {
    auto other = RawWebSocket::Connect(port);
    return !other || other->status() != 101;
  }));
  const json snapshot = Parse(ws->Read());
  const int closeCode = ws->WaitForClose();
  stopping.join();
  EXPECT_EQ(snapshot.value("type", ""), "snapshot");
  EXPECT_EQ(snapshot.value("entries", json::array()).size(), 1000u);
  EXPECT_EQ(closeCode, 1001);
}

// A set whose listener is still running when the server stops keeps its
// session with the instance's dispatcher: Stop waits for the listener before
// it frees the network state that session belongs to.
TEST_F(ServerClientTest, StopWaitsForSetsTheListenersStillHold) {
  ZELTO_Inst serverInst = NewInstance();
  auto& server = StartServer(serverInst);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;  // guarded by mutex
  const ZELTO_EntryListener listener = zelto::AddPrefixListener(
      serverInst, "/held",
      [&](const zelto::EntryNotification&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      },
      ZELTO_NOTIFY_UPDATE);
  RawSession s = OpenRaw(server.GetPort());
  ASSERT_TRUE(
      s.ws->SendText(R"({"type":"set","id":1,"entries":[{"key":"/held","kind":"double","value":1}]})"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    server.Stop();
    stopped = true;
  });
  EXPECT_EQ(s.ws->WaitForClose(), 1001);
  // The session has closed; what is left of it is the listener's.
  EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, 200ms)) << "Stop returned under a running listener";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopping.join();
  zelto::RemoveEntryListener(listener);
}

}  // namespace
}  // namespace nettest
