// inbound_test.cpp: one client's writes cannot pile up work ahead of the
// others: the server stops reading from a client whose sets wait for the
// listeners beyond its budget, reads the others in turns, and an urgent
// write (an emergency stop) is handled ahead of every queued one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace nettest {
namespace {

using nlohmann::json;
using zelto::Value;

std::string SetFrame(const std::string& key, double v, int64_t id = 0) {
  json set = {{"type", "set"}, {"entries", {{{"key", key}, {"kind", "double"}, {"value", v}}}}};
  if (id != 0) set["id"] = id;
  return set.dump();
}

std::unique_ptr<RawWebSocket> OpenRaw(uint16_t port) {
  auto ws = RawWebSocket::Connect(port);
  EXPECT_TRUE(ws && ws->Hello());
  return ws;
}

// A listener on every key under /slow/ that blocks while the gate is shut, and
// counts the calls it made.
class Gate {
 public:
  explicit Gate(ZELTO_Inst inst) {
    m_listener = zelto::AddPrefixListener(
        inst, "/slow/",
        [this](const zelto::EntryNotification& n) {
          std::unique_lock lock(m_mutex);
          m_heard.push_back(n.name);
          m_cv.notify_all();
          m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; });
        },
        ZELTO_NOTIFY_UPDATE);
  }
  ~Gate() {
    Open();
    zelto::RemoveEntryListener(m_listener);
  }
  void Open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  std::vector<std::string> Heard() {
    std::lock_guard lock(m_mutex);
    return m_heard;
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_heard.size() >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
  std::vector<std::string> m_heard;
  ZELTO_EntryListener m_listener = 0;
};

class InboundTest : public NetFixture {};

TEST_F(InboundTest, FloodingClientIsReadNoFurtherThanItsBudget) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxUnhandledSets = 3;
  auto& server = StartServer(inst, options);
  Gate gate(inst);
  auto flooder = OpenRaw(server.GetPort());
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(flooder->SendText(SetFrame("/slow/k", i)));
  ASSERT_TRUE(gate.WaitForCalls(1));
  // While the listener is held, the server has applied the budget's worth of
  // sets and reads no further: the rest wait in the socket, not in memory.
  ASSERT_TRUE(WaitUntil([&] { return HasDouble(inst, "/slow/k", 3); }));
  EXPECT_FALSE(WaitUntil([&] { return !HasDouble(inst, "/slow/k", 3); }, std::chrono::milliseconds(300)));
  // Another client is still served meanwhile.
  auto other = OpenRaw(server.GetPort());
  ASSERT_TRUE(other->SendText(R"({"type":"ping","id":9})"));
  EXPECT_TRUE(other->ReadTextContaining("pong"));
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return HasDouble(inst, "/slow/k", 50); }));
  EXPECT_TRUE(WaitUntil([&] { return gate.Heard().size() == 50; }));
}

TEST_F(InboundTest, UrgentWriteOvertakesOtherClientsQueuedWrites) {
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.limits.maxUnhandledSets = 4;
  options.urgentWrite = [](const zelto::RemoteWrite& w) { return w.key == "/slow/stop"; };
  auto& server = StartServer(inst, options);
  Gate gate(inst);
  std::vector<std::unique_ptr<RawWebSocket>> flooders;
  for (int c = 0; c < 5; ++c) {
    flooders.push_back(OpenRaw(server.GetPort()));
    const std::string key = "/slow/go" + std::to_string(c);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(flooders.back()->SendText(SetFrame(key, i)));
  }
  ASSERT_TRUE(gate.WaitForCalls(1));
  // Every flooder has its budget of sets (0 to 3) applied and queued behind
  // the call held at the gate.
  for (int c = 0; c < 5; ++c) {
    const std::string key = "/slow/go" + std::to_string(c);
    ASSERT_TRUE(WaitUntil([&] { return HasDouble(inst, key, 3); }, std::chrono::seconds(5))) << key;
  }
  auto stopper = OpenRaw(server.GetPort());
  ASSERT_TRUE(stopper->SendText(SetFrame("/slow/stop", 1, 7)));
  // The stop is in the table at once; its listener call waits only for the
  // call in progress.
  ASSERT_TRUE(WaitUntil([&] { return HasDouble(inst, "/slow/stop", 1); }));
  const size_t before = gate.Heard().size();
  gate.Open();
  ASSERT_TRUE(stopper->ReadTextContaining("\"ack\""));
  auto heard = gate.Heard();
  ASSERT_GT(heard.size(), before);
  EXPECT_EQ(heard[before], "/slow/stop") << "the stop waited behind queued writes";
}

TEST_F(InboundTest, ClientsReadInTurnsLoseNoMessage) {
  // The tightest turns, one thread: every flooder waits for a turn after
  // each message, beside a console that never does.
  ZELTO_Inst inst = NewInstance();
  zelto::ServerOptions options;
  options.networkThreads = 1;
  options.limits.turnReads = 1;
  options.limits.sessionReadsPerTurn = 1;
  auto& server = StartServer(inst, options);
  constexpr int kFlooders = 6;
  constexpr int kSets = 300;
  std::vector<std::unique_ptr<RawWebSocket>> flooders;
  for (int c = 0; c < kFlooders; ++c) flooders.push_back(OpenRaw(server.GetPort()));
  auto console = RawWebSocket::Connect(server.GetPort());
  ASSERT_TRUE(console && console->SendText(R"({"type":"hello","version":1,"name":"c","console":true})"));
  ASSERT_TRUE(console->ReadTextContaining("snapshot"));
  for (int i = 1; i <= kSets; ++i) {
    for (int c = 0; c < kFlooders; ++c)
      ASSERT_TRUE(flooders[static_cast<size_t>(c)]->SendText(SetFrame("/flood/" + std::to_string(c), i)));
    ASSERT_TRUE(console->SendText(SetFrame("/console/k", i)));
  }
  ASSERT_TRUE(console->SendText(R"({"type":"ping","id":5})"));
  EXPECT_TRUE(console->ReadTextContaining("pong"));
  for (int c = 0; c < kFlooders; ++c) {
    const std::string key = "/flood/" + std::to_string(c);
    EXPECT_TRUE(WaitUntil([&] { return HasDouble(inst, key, kSets); }, std::chrono::seconds(10))) << key;
    // Its pings are answered after its sets, in its turns.
    ASSERT_TRUE(flooders[static_cast<size_t>(c)]->SendText(R"({"type":"ping","id":6})"));
    EXPECT_TRUE(flooders[static_cast<size_t>(c)]->ReadTextContaining("pong")) << key;
  }
  EXPECT_TRUE(HasDouble(inst, "/console/k", kSets));
}

}  // namespace
}  // namespace nettest
