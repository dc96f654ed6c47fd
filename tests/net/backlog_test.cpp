// backlog_test.cpp: what the server does with a client that falls behind
// (it catches up from merged changes instead of being closed) and with one
// that does not read at all (closed, by the write-stall timeout or the queue
// limit), while a good client stays served.
#include "zelto/server.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "zelto/client.h"
#include "zelto/peer.h"

namespace nettest {
namespace {

using nlohmann::json;
using zelto::Value;

struct Held {
  json value;
  bool own = false;
};

// Applies snapshot and update frames to a map of key -> value as a mirror
// would, remembering the own mark of each key's latest entry.
class RawMirror {
 public:
  // False when `f` is not a text frame holding a snapshot or an update.
  bool Apply(const Frame& f) {
    if (f.opcode != 1) return false;
    json m = json::parse(f.payload, nullptr, false);
    if (!m.is_object() || !m.contains("entries")) return false;
    const std::string type = m.value("type", "");
    if (type != "snapshot" && type != "update") return false;
    ++frames[type];
    for (const json& e : m["entries"])
      held[e["key"].get<std::string>()] = Held{e["value"], e.value("own", false)};
    return true;
  }
  std::map<std::string, Held> held;
  std::map<std::string, int> frames;
};

json ValueJson(const Value& v) {
  if (v.IsBoolean()) return v.GetBoolean() != 0;
  if (v.IsString()) return v.GetString();
  return v.GetDouble();
}

class BacklogTest : public NetFixture {
 protected:
  void FallBehindThenCatchUp(size_t coalesceBytes);
};

void BacklogTest::FallBehindThenCatchUp(size_t coalesceBytes) {
  ZELTO_Inst serverInst = NewInstance();
  Put(serverInst, "/seed", Value::MakeDouble(1));
  zelto::ServerOptions options;
  options.limits.coalesceBytes = coalesceBytes;
  options.limits.writeStallTimeoutMs = 120000;  // behind, not stuck: it reads again below
  auto& server = StartServer(serverInst, options);

  auto behind = RawWebSocket::Connect(server.GetPort(), {}, /*receiveBuffer=*/4096);
  ASSERT_TRUE(behind && behind->status() == 101);
  RawMirror mirror;
  auto first = behind->Hello();
  ASSERT_TRUE(first);
  ASSERT_TRUE(mirror.Apply(*first));
  ASSERT_EQ(mirror.frames["snapshot"], 1) << "the snapshot must be the first frame";

  ZELTO_Inst goodInst = NewInstance();
  StartClient(goodInst, server.GetPort());

  // About 25 MB of updates while `behind` reads nothing: far more than its
  // socket buffers and maxQueuedBytes (1 MiB) hold.
  const std::string big(4000, 'x');
  constexpr int kRounds = 400;
  constexpr int kKeys = 16;
  size_t produced = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kKeys; ++k) {
      std::string value = big + std::to_string(round);
      produced += value.size();
      Put(serverInst, "/flood/" + std::to_string(k), Value::MakeString(std::move(value)));
    }
    if (round == 100) {
      // Its own writes while behind: /own/a stays its own, /own/b is
      // overwritten by the server afterwards.
      ASSERT_TRUE(behind->SendText(R"({"type":"set","entries":[{"key":"/own/a","kind":"double","value":1},)"
                                   R"({"key":"/own/b","kind":"double","value":1}]})"));
      ASSERT_TRUE(WaitUntil([&] { return HasDouble(serverInst, "/own/b", 1); }));
    }
    if (round == 200) Put(serverInst, "/own/b", Value::MakeDouble(2));
    ASSERT_TRUE(zelto::FlushAndWait(serverInst, 10s));  // one batch per round
  }
  Put(serverInst, "/done", Value::MakeBoolean(true));
  ASSERT_TRUE(zelto::FlushAndWait(serverInst, 10s));
  EXPECT_TRUE(WaitUntil([&] {
    auto v = Get(goodInst, "/done");
    return v && v->GetBoolean();
  })) << "the good client was held up";
  EXPECT_EQ(server.GetConnectionCount(), 2u) << "the client that is behind was closed";

  // Now it reads: everything up to /done, then exactly the server's table.
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int frames = 0; frames < 100000 && !mirror.held.count("/done"); ++frames) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = left.count() > 0 ? behind->Read(left) : std::nullopt;
    ASSERT_TRUE(f) << "the stream ended or stalled after " << frames << " frames";
    ASSERT_NE(f->opcode, 8) << "closed with " << f->closeCode();
    received += f->payload.size();
    EXPECT_TRUE(mirror.Apply(*f)) << f->payload.substr(0, 200);
  }
  ASSERT_TRUE(mirror.held.count("/done"));
  EXPECT_EQ(mirror.frames["snapshot"], 1);

  const auto table = zelto::GetEntries(serverInst, "");
  EXPECT_EQ(mirror.held.size(), table.size());
  for (const auto& e : table) {
    auto it = mirror.held.find(e.name);
    ASSERT_NE(it, mirror.held.end()) << e.name;
    EXPECT_EQ(it->second.value, ValueJson(*e.value)) << e.name;
  }
  EXPECT_TRUE(mirror.held["/own/a"].own) << "its own latest write lost its own mark";
  EXPECT_FALSE(mirror.held["/own/b"].own) << "a value overwritten by the server kept the own mark";
  EXPECT_EQ(mirror.held["/own/b"].value, 2.0);
  // What was sent while it was behind went out merged: far less than every
  // batch (what fits in the socket buffers, then one entry per key).
  EXPECT_LT(received, produced / 2) << "received " << received << " of " << produced;
}

TEST_F(BacklogTest, ClientThatFallsBehindCatchesUpInsteadOfBeingClosed) {
  for (size_t coalesceBytes : {zelto::ServerLimits{}.coalesceBytes, size_t(0)}) {
    SCOPED_TRACE("coalesceBytes " + std::to_string(coalesceBytes));
    FallBehindThenCatchUp(coalesceBytes);
    if (HasFatalFailure()) return;
  }
}

// The write-stall rule counts progress, not completion: a reader that takes
// a large snapshot slowly but steadily, over many stall times, is served to
// the end.
TEST_F(BacklogTest, SlowButSteadyReaderIsNotTakenForOneThatDoesNotRead) {
  ZELTO_Inst serverInst = NewInstance();
  for (int i = 0; i < 128; ++i)
    Put(serverInst, "/big/" + std::to_string(i), Value::MakeString(std::string(4000, 'a' + i % 26)));
  zelto::ServerOptions options;
  options.limits.writeStallTimeoutMs = 200;
  auto& server = StartServer(serverInst, options);
  auto reader = RawWebSocket::Connect(server.GetPort(), {}, /*receiveBuffer=*/32 * 1024);
  ASSERT_TRUE(reader && reader->status() == 101);
  ASSERT_TRUE(reader->SendText(R"({"type":"hello","version":1})"));
  // About 500 KiB at 8 KiB each 20 ms: over a second, many stall times.
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = reader->ReadSlowly(8 * 1024, std::chrono::milliseconds(20), std::chrono::seconds(30));
  ASSERT_TRUE(snapshot) << "closed while it was reading";
  EXPECT_NE(snapshot->payload.find("/big/127"), std::string::npos);
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4 * 200))
      << "not slow enough to show it";
}

// Answers to its own messages are the one thing that still grows the queue
// of a client that does not read; with the write-stall timeout off, the
// queue limit closes it.
TEST_F(BacklogTest, ClientThatOnlySendsIsClosedAtTheQueueLimit) {
  ZELTO_Inst serverInst = NewInstance();
  zelto::ServerOptions options;
  options.limits.writeStallTimeoutMs = 0;
  options.limits.maxQueuedBytes = 64 * 1024;
  auto& server = StartServer(serverInst, options);
  ZELTO_Inst goodInst = NewInstance();
  StartClient(goodInst, server.GetPort());

  auto sender = RawWebSocket::Connect(server.GetPort(), {}, /*receiveBuffer=*/4096);
  ASSERT_TRUE(sender && sender->status() == 101);
  ASSERT_TRUE(sender->SendText(R"({"type":"hello","version":1})"));
  // 256 refused entries: 256 error frames for each message.
  std::string refused = R"({"type":"set","entries":[)";
  for (int i = 0; i < 256; ++i) refused += i ? ",{}" : "{}";
  refused += "]}";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int sent = 0;
  while (server.GetConnectionCount() == 2 && sent < 20000 && std::chrono::steady_clock::now() < deadline) {
    if (!sender->SendText(refused)) break;  // closed under our feet
    ++sent;
  }
  EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; })) << "never closed after " << sent;

  Put(serverInst, "/after", Value::MakeDouble(sent));
  zelto::Flush(serverInst);
  EXPECT_TRUE(WaitUntil([&] { return HasDouble(goodInst, "/after", sent); }));
}

}  // namespace
}  // namespace nettest
