// stress_test.cpp: many network clients write at random, connect and
// disconnect while the plug-in ticks fast; afterwards nothing has crashed or
// hung, the plug-in's invariants hold, every mirror equals the server's table
// and memory is back where it was.
//
// Bounded in count and time: STRESS_CLIENTS (16) clients each send
// STRESS_WRITES (20000) writes; a watchdog aborts after STRESS_TIMEOUT_S (900).
// Loopback only.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "RobotView.h"
#include "drivora/ControlTable.h"
#include "net/RawWebSocket.h"
#include "support/Env.h"
#include "support/Plugin.h"
#include "support/PluginInvariants.h"
#include "support/Wait.h"
#include "zelto/client.h"
#include "zelto/server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::EnvInt;
using testing_support::PluginLibrary;
using testing_support::TableClient;

const std::vector<std::string> kKeys = {control::kTimingHz.key, control::kTeleop.key,  control::kAuto.key,
                                        control::kTest.key,     control::kEnabled.key, control::kEStop.key,
                                        control::kStation.key,  control::kRed.key};

std::shared_ptr<zelto::Value> RandomValue(std::mt19937& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (rng() % 12) {
    case 0:
    case 1:
    case 2:
    case 3:
      return zelto::Value::MakeBoolean(rng() % 2);
    case 4:
      return zelto::Value::MakeDouble(std::uniform_real_distribution<double>(-10, 150)(rng));
    case 5:
      return zelto::Value::MakeDouble(std::nan(""));
    case 6:
      return zelto::Value::MakeDouble(rng() % 2 ? kInf : -kInf);
    case 7:
      return zelto::Value::MakeDouble(rng() % 2 ? 1e308 : -1e308);
    case 8:
      return zelto::Value::MakeDouble(-static_cast<double>(rng() % 1000000));
    case 9:
      return zelto::Value::MakeString(std::string(rng() % 16, 'a' + rng() % 26));
    case 10:
      return zelto::Value::MakeString(std::string(3000 + rng() % 1000, 'L'));  // long, within the limit
    default:
      return zelto::Value::MakeString(std::string(5000, 'X'));  // over the limit: refused
  }
}

// One network client with a mirror instance of its own.
struct Mirror {
  explicit Mirror(const std::string& url) : inst(zelto::CreateInstance()) {
    zelto::ClientOptions options;
    options.url = url;
    options.name = "stress";
    client = std::make_unique<zelto::Client>(inst, options);
    client->Start();
  }
  ~Mirror() {
    client.reset();
    zelto::DestroyInstance(inst);
  }
  ZELTO_Inst inst;
  std::unique_ptr<zelto::Client> client;
};

// A value for a failure message: kind and payload, long strings shortened.
std::string Describe(const std::shared_ptr<const zelto::Value>& v) {
  if (!v) return "no value";
  switch (v->type()) {
    case ZELTO_BOOLEAN:
      return v->GetBoolean() ? "boolean true" : "boolean false";
    case ZELTO_DOUBLE: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "double %.17g", v->GetDouble());
      return buf;
    }
    case ZELTO_STRING: {
      const std::string& text = v->GetString();
      return "string of " + std::to_string(text.size()) + " bytes \"" + text.substr(0, 16) +
             (text.size() > 16 ? "...\"" : "\"");
    }
    default:
      return "kind " + std::to_string(v->type());
  }
}

// Whether the mirror holds exactly the server's table; if not, *diff names
// the first entry that differs and both values.
bool SameTable(ZELTO_Inst server, ZELTO_Inst mirror, std::string* diff) {
  // The control table; the robot's view keeps changing while it is enabled
  // (the match time) and is checked frame by frame by the ViewWatcher.
  auto x = zelto::GetEntries(server, "/sim/"), y = zelto::GetEntries(mirror, "/sim/");
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Both lists are sorted: where the names part, the smaller one is missing
    // from the other side.
    const std::string key = i >= x.size()   ? y[i].name
                            : i >= y.size() ? x[i].name
                                            : std::min(x[i].name, y[i].name);
    auto want = zelto::GetEntryValue(zelto::GetEntry(server, key));
    auto have = zelto::GetEntryValue(zelto::GetEntry(mirror, key));
    if (i >= x.size() || i >= y.size() || x[i].name != y[i].name || !want || !have || !(*want == *have)) {
      *diff = key + ": server holds " + Describe(want) + ", mirror holds " + Describe(have);
      return false;
    }
  }
  return true;
}

// Reads every frame a client gets and checks the robot's view after each:
// it must never show the robot enabled while its emergency stop is engaged.
class ViewWatcher {
 public:
  explicit ViewWatcher(uint16_t port) : m_ws(nettest::RawWebSocket::Connect(port)) {
    EXPECT_TRUE(m_ws && m_ws->status() == 101);
    if (!m_ws) return;
    EXPECT_TRUE(m_ws->SendText(R"({"type":"hello","version":1,"name":"view-watcher"})"));
    m_thread = std::thread([this] { Run(); });
  }
  ~ViewWatcher() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int Torn() const { return m_torn; }
  int Frames() const { return m_frames; }

 private:
  void Run() {
    bool enabled = false, estop = false;
    while (!m_stop) {
      auto frame = m_ws->Read(std::chrono::milliseconds(100));
      if (!frame) continue;
      if (frame->opcode != 1) break;
      auto message = nlohmann::json::parse(frame->payload, nullptr, false);
      if (!message.is_object() || !message.contains("entries")) continue;
      for (const auto& e : message["entries"]) {
        const std::string key = e.value("key", "");
        if (key == ostrel::kRobotViewPrefix + std::string("enabled")) enabled = e.value("value", false);
        if (key == ostrel::kRobotViewPrefix + std::string("estop")) estop = e.value("value", false);
      }
      ++m_frames;
      if (enabled && estop) ++m_torn;
    }
  }

  std::unique_ptr<nettest::RawWebSocket> m_ws;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_torn{0};
  std::atomic<int> m_frames{0};
};

// One round: every client writes, then the table settles and is checked.
void RunRound(const std::string& url, int clients, int writes, int round, TableClient& local,
              zelto::Server& srv) {
  const ZELTO_Inst server = zelto::GetDefaultInstance();
  std::atomic<int> reconnects{0};
  std::vector<std::unique_ptr<Mirror>> mirrors(clients);
  std::vector<std::thread> threads;
  auto watcher = std::make_unique<ViewWatcher>(srv.GetPort());
  // Beside the random writers, one that alternates the two writes that once
  // made the view show enabled and estop together.
  std::atomic<bool> writing{true};
  std::thread flipper([&] {
    auto mirror = std::make_unique<Mirror>(url);
    mirror->client->WaitForSnapshot(10s);
    const ZELTO_Inst inst = mirror->inst;
    for (int i = 0; writing; ++i) {
      if (i % 2 == 0) {
        zelto::SetEntryTypeValues(inst, {{zelto::GetEntry(inst, kKeys[5]), zelto::Value::MakeBoolean(false)},
                                         {zelto::GetEntry(inst, kKeys[4]), zelto::Value::MakeBoolean(true)}});
      } else {
        zelto::SetEntryTypeValue(zelto::GetEntry(inst, kKeys[5]), zelto::Value::MakeBoolean(true));
      }
      zelto::Flush(inst);
      // Full speed, but never more than a few rounds ahead of the server.
      if (i % 16 == 15) mirror->client->Sync(30s);
    }
    EXPECT_TRUE(mirror->client->Sync(30s));
  });
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(round * 104729 + c * 7919 + 1);
      auto mirror = std::make_unique<Mirror>(url);
      mirror->client->WaitForSnapshot(10s);
      for (int i = 0; i < writes; ++i) {
        if (rng() % 2000 == 0) {  // leave and come back
          mirror.reset();
          mirror = std::make_unique<Mirror>(url);
          mirror->client->WaitForSnapshot(10s);
          ++reconnects;
        }
        const std::string& key = kKeys[rng() % kKeys.size()];
        zelto::SetEntryTypeValue(zelto::GetEntry(mirror->inst, key), RandomValue(rng));
        if (rng() % 64 == 0) zelto::Flush(mirror->inst);
        if (rng() % 256 == 0) std::this_thread::yield();
      }
      if (!mirror->client->Sync(30s)) {
        // Only a lost connection excuses it (its writes since are dropped,
        // as after any loss; the table check below still holds it to the
        // server's table): say so, and require the next sync to work.
        std::printf("stress: client %d: first sync failed (connected %d, %zu snapshots, last error \"%s\")\n",
                    c, mirror->client->IsConnected() ? 1 : 0, mirror->client->GetSnapshotCount(),
                    mirror->client->GetLastError().c_str());
        EXPECT_TRUE((mirror->client->IsConnected() || mirror->client->WaitForSnapshot(20s, /*fresh=*/true)) &&
                    mirror->client->Sync(30s))
            << "client " << c << " did not get its writes handled";
      }
      mirrors[c] = std::move(mirror);
    });
  }
  for (auto& t : threads) t.join();
  writing = false;
  flipper.join();

  // Quiet: the plug-in has handled every write. A key the server writes
  // after that reaches each mirror behind every change before it (a client
  // gets its changes in order, and a batch keeps the order in which its keys
  // first changed), so once a mirror holds it, its table must equal the
  // server's: checked once, not until it happens to.
  local.Quiesce();
  const std::string settledKey = "/stress/settled";
  zelto::SetEntryTypeValue(zelto::GetEntry(server, settledKey), zelto::Value::MakeDouble(round));
  for (int c = 0; c < clients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    // A client the server found too slow was closed and is coming back.
    EXPECT_TRUE(mirrors[c]->client->WaitForSnapshot(20s));
    const ZELTO_Inst mirror = mirrors[c]->inst;
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          auto settled = zelto::GetEntryValue(zelto::GetEntry(mirror, settledKey));
          return settled && settled->IsDouble() && settled->GetDouble() == round;
        },
        20s))
        << "round " << round << ", client " << c << ": the server's last write never came";
    std::string diff;
    EXPECT_TRUE(SameTable(server, mirror, &diff))
        << "round " << round << ", client " << c << ": " << diff << " (connected "
        << mirrors[c]->client->IsConnected() << ", " << mirrors[c]->client->GetSnapshotCount()
        << " snapshots, last error \"" << mirrors[c]->client->GetLastError() << "\")";
  }

  testing_support::ExpectPluginInvariants(local);

  EXPECT_EQ(watcher->Torn(), 0) << "frames showing enabled with the emergency stop engaged, of "
                                << watcher->Frames();
  std::printf("stress: round %d: view checked after %d frames\n", round, watcher->Frames());
  watcher.reset();
  mirrors.clear();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (srv.GetConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.GetConnectionCount(), 0u);
  std::printf("stress: round %d: %d clients x %d writes, %d reconnections\n", round, clients, writes,
              reconnects.load());
}

TEST(Stress, RandomWritesFromManyClientsKeepTheSystemConsistent) {
  const int clients = EnvInt("STRESS_CLIENTS", 16);
  const int writes = EnvInt("STRESS_WRITES", 20000);
  const int timeoutS = EnvInt("STRESS_TIMEOUT_S", 900);

  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!finished) {
      std::fprintf(stderr, "stress: watchdog: no end after %d s (deadlock?)\n", timeoutS);
      std::abort();
    }
  });

  HALSIM_ResetDriverStationData();
  PluginLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  ASSERT_EQ(lib.Init(), 0);
  TableClient local;
  local.WriteDouble("/sim/DS_CONTROL/timing_hz", 100);
  // What the robot sees, published as the host does.
  ostrel::RobotView view(zelto::GetDefaultInstance(), false);
  view.Start();

  zelto::ServerOptions options;
  options.port = 0;
  options.limits.maxConnections = static_cast<size_t>(clients) + 8;
  options.networkThreads = 4;
  options.readOnlyPrefixes.push_back(ostrel::kRobotViewPrefix);
  zelto::Server srv(zelto::GetDefaultInstance(), options);
  std::string error;
  ASSERT_TRUE(srv.Start(&error)) << error;
  const std::string url = "ws://127.0.0.1:" + std::to_string(srv.GetPort()) + "/zelto";

  // Two rounds: the first also warms up what is made lazily (threads,
  // buffers, allocator caches); the second must not leave more behind.
  const int rounds = std::max(2, EnvInt("STRESS_ROUNDS", 2));
  std::vector<size_t> heapAfter;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    RunRound(url, clients, writes, round, local, srv);
    local.ClearOwnWrites();  // the helper's own record of the plug-in's writes
    heapAfter.push_back(mallinfo2().uordblks);
  }
  for (size_t r = 0; r < heapAfter.size(); ++r)
    std::printf("stress: heap in use after round %zu: %zu bytes\n", r, heapAfter[r]);
  EXPECT_LT(heapAfter.back(), heapAfter[0] + 2 * 1024 * 1024);

  srv.Stop();
  finished = true;
  watchdog.join();
}

}  // namespace
