// Tests of consoles: a client that declares itself one holds control once it
// writes true to a hold key, and losing it (closed, broken, silent) makes the
// server apply the loss writes; plain clients and consoles that hold nothing
// change nothing when they go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/Consoles.h"
#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace nettest {
namespace {

using nlohmann::json;
using zelto::Value;

const std::string kEnabled = "/ctl/enabled?";
const std::string kRunning = "/ctl/running?";

class ConsoleTest : public NetFixture {
 protected:
  // A server whose consoles hold control through the two keys above, and
  // whose loss writes clear both, with a short console timeout.
  zelto::Server& StartConsoleServer(int timeoutMs = 200) {
    inst = NewInstance();
    Put(inst, kEnabled, Value::MakeBoolean(false));
    Put(inst, kRunning, Value::MakeBoolean(false));
    zelto::ServerOptions options;
    options.console.timeoutMs = timeoutMs;
    options.console.holdKeys = {kEnabled, kRunning};
    options.console.lossWrites = {{kEnabled, Value::MakeBoolean(false)},
                                  {kRunning, Value::MakeBoolean(false)}};
    return StartServer(inst, options);
  }

  // A raw client past hello, declared a console or not. It never answers a
  // ping: stopping reading from it is a frozen console.
  std::unique_ptr<RawWebSocket> OpenRaw(uint16_t port, bool console) {
    auto ws = RawWebSocket::Connect(port);
    EXPECT_TRUE(ws && ws->status() == 101);
    if (!ws) return ws;
    json hello = {{"type", "hello"}, {"version", 1}, {"name", console ? "console" : "plain"}};
    if (console) hello["console"] = true;
    EXPECT_TRUE(ws->SendText(hello.dump()));
    EXPECT_TRUE(ws->ReadTextContaining("snapshot"));
    return ws;
  }

  static void Write(RawWebSocket& ws, const std::string& key, bool v) {
    json set = {{"type", "set"}, {"id", 1}, {"entries", {{{"key", key}, {"kind", "boolean"}, {"value", v}}}}};
    ASSERT_TRUE(ws.SendText(set.dump()));
    ASSERT_TRUE(ws.ReadTextContaining("\"ack\""));
  }

  bool Reads(const std::string& key, bool v) {
    auto value = Get(inst, key);
    return value && value->IsBoolean() && (value->GetBoolean() != 0) == v;
  }

  ZELTO_Inst inst = 0;
};

TEST_F(ConsoleTest, ClosingAConsoleThatEnabledReleasesControl) {
  auto& server = StartConsoleServer();
  ZELTO_Inst watcherInst = NewInstance();
  auto& watcher = StartClient(watcherInst, server.GetPort());
  (void)watcher;

  struct Case {
    const char* what;
    std::string key;
  } cases[] = {{"enabled", kEnabled}, {"running a match", kRunning}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto console = OpenRaw(server.GetPort(), true);
    Write(*console, c.key, true);
    ASSERT_TRUE(Reads(c.key, true));
    console.reset();  // the socket closes without a close handshake
    EXPECT_TRUE(WaitUntil([&] { return Reads(kEnabled, false) && Reads(kRunning, false); }));
    // Every other client sees it.
    EXPECT_TRUE(WaitUntil([&] {
      auto v = Get(watcherInst, c.key);
      return v && v->IsBoolean() && v->GetBoolean() == 0;
    }));
  }
}

// What does not hold control: a plain client that enabled, a console that
// only watched, and a console whose control ended when the robot was
// disabled by someone else before a plain client enabled it again.
TEST_F(ConsoleTest, LeavingWithoutControlChangesNothing) {
  auto& server = StartConsoleServer();
  {
    auto plain = OpenRaw(server.GetPort(), false);
    Write(*plain, kEnabled, true);
  }
  {
    auto watcher = OpenRaw(server.GetPort(), true);
    ASSERT_TRUE(watcher->SendText(R"({"type":"ping","id":2})"));
    ASSERT_TRUE(watcher->ReadTextContaining("pong"));
  }
  auto console = OpenRaw(server.GetPort(), true);
  auto plain = OpenRaw(server.GetPort(), false);
  Write(*console, kEnabled, true);
  Write(*plain, kEnabled, false);
  ASSERT_TRUE(WaitUntil([&] { return Reads(kEnabled, false); }));
  // Control is released once the feed has carried the disable; a marker
  // written after it shows that it has been published.
  Put(inst, "/marker", Value::MakeBoolean(true));
  ASSERT_TRUE(zelto::FlushAndWait(inst, std::chrono::seconds(5)));
  Write(*plain, kEnabled, true);
  console.reset();
  // A marker write by a plain client: handled after any loss writes would be.
  Write(*plain, "/marker", true);
  ASSERT_TRUE(zelto::FlushAndWait(inst, std::chrono::seconds(5)));
  EXPECT_TRUE(Reads(kEnabled, true));
}

// A console that stops answering (a frozen process, a cable pulled) is lost
// after the console timeout, not after the write-stall time; one that
// answers the server's pings keeps control however long it is silent.
TEST_F(ConsoleTest, SilentConsoleIsLostAfterTheTimeoutAndAResponsiveOneIsNot) {
  constexpr int kTimeoutMs = 200;
  auto& server = StartConsoleServer(kTimeoutMs);

  ZELTO_Inst mirror = NewInstance();
  zelto::ClientOptions options;
  options.console = true;
  auto& responsive = StartClient(mirror, server.GetPort(), options);
  zelto::WriteResult result;
  ASSERT_TRUE(responsive.Write({{kRunning, Value::MakeBoolean(true)}}, std::chrono::seconds(5), &result));
  // Several timeouts of silence from the client's own code: its network
  // thread answers the pings, so it keeps control.
  EXPECT_FALSE(WaitUntil([&] { return Reads(kRunning, false); }, std::chrono::milliseconds(8 * kTimeoutMs)));
  EXPECT_TRUE(responsive.IsConnected());

  auto frozen = OpenRaw(server.GetPort(), true);
  Write(*frozen, kEnabled, true);
  const auto stopped = std::chrono::steady_clock::now();
  // It reads nothing more and answers no ping from here on.
  ASSERT_TRUE(WaitUntil([&] { return Reads(kEnabled, false); }));
  const auto lostAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped)
          .count();
  std::printf("console: silent console lost after %lld ms (timeout %d ms)\n",
              static_cast<long long>(lostAfter), kTimeoutMs);
  // Far below the 10 s write-stall rule; not a timing assertion.
  EXPECT_LT(lostAfter, 5000);
  // The loss writes released the responsive console's match too.
  EXPECT_TRUE(WaitUntil([&] { return Reads(kRunning, false); }));
}

// A client of the channel protocol has no hello to declare itself a console,
// so it is always one: enabling through a parameter gives it control, and
// losing it, closed or silent, disables the robot as for any console.
TEST_F(ConsoleTest, ChannelClientThatEnabledIsAConsoleAndItsLossDisables) {
  constexpr int kTimeoutMs = 200;
  auto& server = StartConsoleServer(kTimeoutMs);
  struct Case {
    const char* what;
    std::string key;
    bool silent;  // stops answering pings instead of closing
  } cases[] = {{"closed after enabling", kEnabled, false},
               {"closed after starting a match", kRunning, false},
               {"silent after enabling", kEnabled, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ws =
        RawWebSocket::Connect(server.GetPort(), {"Sec-WebSocket-Protocol: foxglove.websocket.v1"}, 0, "/");
    ASSERT_TRUE(ws && ws->status() == 101);
    ASSERT_TRUE(ws->ReadTextContaining("\"op\":\"advertise\""));
    json set = {{"op", "setParameters"}, {"id", "on"}, {"parameters", {{{"name", c.key}, {"value", true}}}}};
    ASSERT_TRUE(ws->SendText(set.dump()));
    ASSERT_TRUE(ws->ReadTextContaining("\"id\":\"on\""));
    ASSERT_TRUE(Reads(c.key, true));
    if (!c.silent) ws.reset();  // closed without a close handshake
    EXPECT_TRUE(WaitUntil([&] { return Reads(kEnabled, false) && Reads(kRunning, false); }));
  }
}

// The rule's own checks, on an instance with no server: each check and the
// act it decides are one step, whatever another client's write does between.
class ConsoleRuleTest : public ::testing::Test {
 protected:
  bool Reads(const std::string& key, bool v) {
    auto value = Get(inst, key);
    return value && value->IsBoolean() && (value->GetBoolean() != 0) == v;
  }

  void SetUp() override {
    inst = zelto::CreateInstance();
    Put(inst, kEnabled, Value::MakeBoolean(false));
    Put(inst, kAxes, Value::MakeDoubleArray({0, 0}));
    options.holdKeys = {kEnabled};
    options.lossWrites = {{kEnabled, Value::MakeBoolean(false)}};
    options.feedPrefixes = {"/joy/"};
    options.neutral = [](const std::string&, const Value& now) -> std::shared_ptr<Value> {
      if (!now.IsDoubleArray()) return nullptr;
      return Value::MakeDoubleArray(std::vector<double>(now.GetDoubleArray().size(), 0));
    };
  }
  void TearDown() override { zelto::DestroyInstance(inst); }

  static std::vector<zelto::RemoteWrite> Writes(const std::string& key, std::shared_ptr<Value> v) {
    return {zelto::RemoteWrite{key, std::move(v)}};
  }

  const std::string kAxes = "/joy/0/axes";
  ZELTO_Inst inst = 0;
  zelto::ConsoleOptions options;
};

// The release reads the hold keys, then clears the holders. A console's true
// stored in between used to be dropped with them, so losing that console
// left the robot enabled. Here its write is made exactly then, from another
// thread: it must either land before the check (seen true, nothing
// released) or wait until the holders are cleared (and hold control after).
TEST_F(ConsoleRuleTest, AConsoleEnablingWhileControlIsReleasedKeepsIt) {
  zelto::net::Consoles consoles(inst, options);
  const zelto::PeerId console = zelto::NewPeerId();
  std::thread writer;
  std::atomic<bool> written{false};
  consoles.SetReleaseCheckedHookForTest([&] {
    if (writer.joinable()) return;
    const uint64_t waitsBefore = consoles.LockWaitsForTest();
    writer = std::thread([&] {
      consoles.Apply(console, true, Writes(kEnabled, Value::MakeBoolean(true)), nullptr, false);
      written = true;
    });
    // Until the write is stored and noted, or waits for the release to end.
    EXPECT_TRUE(WaitUntil([&] { return written || consoles.LockWaitsForTest() != waitsBefore; }));
  });
  // The batch that carried the robot's last disable.
  consoles.NoteBatch({zelto::Change{kEnabled, Value::MakeBoolean(false), zelto::NewPeerId()}});
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_TRUE(Reads(kEnabled, true));
  EXPECT_TRUE(consoles.Holds(console));

  consoles.Lost(console, "console", "closed");
  EXPECT_TRUE(Reads(kEnabled, false)) << "a lost console left the robot enabled";
}

// While a console's true is with the listeners, the table may read false for
// a moment: a listener of an older write puts back the value it knew before
// the newer write reaches it. That is no release: the console keeps control,
// and losing it disables the robot.
TEST_F(ConsoleRuleTest, AHoldWriteStillWithTheListenersIsNoRelease) {
  zelto::net::Consoles consoles(inst, options);
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<bool> heard{false};
  ZELTO_EntryListener listener = zelto::AddEntryListener(
      zelto::GetEntry(inst, kEnabled),
      [&](const zelto::EntryNotification&) {
        heard = true;
        std::unique_lock lock(gateMutex);
        gateCv.wait(lock, [&] { return open; });
      },
      ZELTO_NOTIFY_UPDATE);
  std::atomic<bool> handled{false};
  const zelto::PeerId console = zelto::NewPeerId();
  consoles.Apply(
      console, true, Writes(kEnabled, Value::MakeBoolean(true)), [&] { handled = true; }, false);
  ASSERT_TRUE(WaitUntil([&] { return heard.load(); }));

  Put(inst, kEnabled, Value::MakeBoolean(false));  // the stale value put back
  consoles.NoteBatch({zelto::Change{kEnabled, Value::MakeBoolean(false), zelto::kLocalPeer}});
  EXPECT_TRUE(consoles.Holds(console));
  Put(inst, kEnabled, Value::MakeBoolean(true));  // the listener handles the true
  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return handled.load(); }));
  zelto::RemoveEntryListener(listener);
  EXPECT_TRUE(consoles.Holds(console));

  consoles.Lost(console, "console", "closed");
  EXPECT_TRUE(Reads(kEnabled, false)) << "a lost console left the robot enabled";
}

// A lost console's feed entries go to rest only where its own write is the
// last one a client made: a newer write by anyone else stands, and a
// correction the host made of its own write does not make it anyone else's.
TEST_F(ConsoleRuleTest, ALostConsoleRestsOnlyWhatStillHoldsItsOwnWrite) {
  struct Case {
    const char* what;
    bool otherWritesAfter;  // another client writes the axes after the console
    bool hostCorrects;      // the host's own (local) write follows the console's
    std::vector<double> expected;
  } cases[] = {
      {"its own write stands", false, false, {0, 0}},
      {"a plain client wrote since", true, false, {0.33, 0.33}},
      {"the host corrected its write", false, true, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelto::net::Consoles consoles(inst, options);
    const zelto::PeerId console = zelto::NewPeerId();
    consoles.Apply(console, true, Writes(kAxes, Value::MakeDoubleArray({0.5, 0.5})), nullptr, false);
    if (c.hostCorrects) Put(inst, kAxes, Value::MakeDoubleArray({0.25, 0.25}));
    if (c.otherWritesAfter)
      consoles.Apply(zelto::NewPeerId(), false, Writes(kAxes, Value::MakeDoubleArray({0.33, 0.33})), nullptr,
                     false);
    consoles.Lost(console, "console", "closed");
    auto axes = Get(inst, kAxes);
    ASSERT_TRUE(axes && axes->IsDoubleArray());
    EXPECT_EQ(axes->GetDoubleArray(), c.expected);
  }
}

}  // namespace
}  // namespace nettest
