// bloat_test.cpp: one client fills the table as densely as the limits let it
// (longest keys, longest strings of characters that encode six bytes each),
// then 60 clients say hello and never read, each costing a snapshot of the
// whole table while a writer keeps the table changing. The server must keep
// answering a good client's pings, keep serving fresh clients their
// snapshots and stay within its connection limit, all inside an address
// space of 1 GiB: so what the server holds per client is bounded in fact,
// not only on paper.
//
// The figures (entries, table bytes, latencies, peak memory) are printed, not
// asserted: they depend on the machine.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/RawWebSocket.h"
#include "support/Wait.h"
#include "zelto/server.h"
#include "zelto/zelto.h"

namespace {

using namespace std::chrono_literals;
using nettest::Frame;
using nettest::RawWebSocket;
using nlohmann::json;
using testing_support::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
constexpr int kNonReaders = 60;
constexpr int kPings = 200;
constexpr int kFreshClients = 5;

// Set by main before anything else runs; empty when the cap is in place.
std::string g_capError;

// Bytes handed out by malloc and not freed yet: unlike the RSS, it falls when
// the server lets go of what it held, whatever the allocator keeps cached.
double HeapMiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction q of the sorted samples (q = 1: the largest).
double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return samples[i];
}

// A field of /proc/self/status ("VmHWM", "Threads"), as the number it holds
// (kB for the memory fields); -1 when absent.
long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// The longest key the limits allow, distinct for each i.
std::string BloatKey(int i, size_t maxKeyBytes) {
  char head[32];
  std::snprintf(head, sizeof head, "/bloat/%05d/", i);
  std::string key = head;
  key.resize(maxKeyBytes, 'k');
  return key;
}

// A string value of n times the control character c, as JSON spells it in
// the frame ("\u0001": six bytes for one byte of the value).
std::string EscapedControls(char c, size_t n) {
  char one[8];
  std::snprintf(one, sizeof one, "\\u%04x", static_cast<unsigned>(c));
  std::string out;
  out.reserve(6 * n);
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

std::string SetEntry(const std::string& key, const std::string& escapedValue) {
  return R"({"key":")" + key + R"(","kind":"string","value":")" + escapedValue + "\"}";
}

std::string SetFrame(int64_t id, const std::vector<std::string>& entries) {
  std::string frame = R"({"type":"set","id":)" + std::to_string(id) + R"(,"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) frame += (i ? "," : "") + entries[i];
  return frame + "]}";
}

// Reads until the ack of set `id`; the errors that name that id are added to
// *errors. Nothing when the connection ends or the timeout passes first.
std::optional<json> AwaitAck(RawWebSocket& ws, int64_t id, std::vector<json>* errors,
                             std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ws.Read(left);
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode != 1) continue;
    json m = json::parse(f->payload, nullptr, false);
    if (!m.is_object() || !m.contains("id") || m["id"] != id) continue;
    if (m.value("type", "") == "error") errors->push_back(m);
    if (m.value("type", "") == "ack") return m;
  }
}

// Sends ping `id` and reads until its pong, skipping the updates between.
bool Ping(RawWebSocket& ws, int64_t id) {
  if (!ws.SendText(R"({"type":"ping","id":)" + std::to_string(id) + "}")) return false;
  while (auto pong = ws.ReadTextContaining("\"pong\"", 10s)) {
    json m = json::parse(*pong, nullptr, false);
    if (m.is_object() && m.value("id", int64_t{-1}) == id) return true;
  }
  return false;  // no pong within 10 s, or the connection ended
}

// Connects, says hello and reads the first frame (the snapshot, all of it).
struct FreshResult {
  bool upgraded = false;
  std::optional<Frame> first;
  Clock::duration took{};
};
FreshResult ConnectForSnapshot(uint16_t port, const char* name) {
  FreshResult r;
  const auto start = Clock::now();
  auto ws = RawWebSocket::Connect(port);
  r.upgraded = ws && ws->status() == 101;
  if (!r.upgraded) return r;
  if (!ws->SendText(R"({"type":"hello","version":1,"name":")" + std::string(name) + "\"}")) return r;
  r.first = ws->Read(30s);
  r.took = Clock::now() - start;
  return r;
}

// Checks that `f` is a whole snapshot of the table of `entries` entries.
void ExpectSnapshot(const std::optional<Frame>& f, size_t entries, const char* who) {
  ASSERT_TRUE(f) << who << ": no snapshot";
  ASSERT_EQ(f->opcode, 1) << who << ": close code " << f->closeCode();
  json m = json::parse(f->payload, nullptr, false);
  ASSERT_TRUE(m.is_object()) << who;
  EXPECT_EQ(m.value("type", ""), "snapshot") << who;
  ASSERT_TRUE(m.contains("entries")) << who;
  EXPECT_EQ(m["entries"].size(), entries) << who;
}

TEST(Bloat, ABloatedTableAndClientsThatNeverReadLeaveTheServerServing) {
  if (!g_capError.empty()) GTEST_SKIP() << g_capError;
  const long threadsBefore = StatusField("Threads");

  ZELTO_Inst inst = zelto::CreateInstance();
  zelto::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  const zelto::ServerLimits limits = options.limits;
  auto server = std::make_unique<zelto::Server>(inst, options);
  std::string error;
  ASSERT_TRUE(server->Start(&error)) << error;
  const uint16_t port = server->GetPort();

  // The connection count, watched from the first connection to the last.
  // (The threads of the test are jthreads so that a failed assertion, which
  // returns early, still stops and joins them before what they use goes.)
  std::atomic<size_t> mostConnections{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const size_t n = server->GetConnectionCount();
      if (n > mostConnections) mostConnections = n;
      std::this_thread::sleep_for(1ms);  // a sampling period, not a wait for anything
    }
  });

  // 1. Fill: the densest entries there are, as many per set as a frame holds.
  auto filler = RawWebSocket::Connect(port);
  ASSERT_TRUE(filler && filler->status() == 101);
  ASSERT_TRUE(filler->SendText(R"({"type":"hello","version":1,"name":"filler"})"));
  {
    auto first = filler->Read(10s);
    ASSERT_TRUE(first && first->opcode == 1 && first->payload.find("snapshot") != std::string::npos);
  }
  const std::string dense = EscapedControls('\x01', limits.maxStringBytes);
  size_t accepted = 0;
  std::string refusal;
  int64_t id = 0;
  for (int next = 0; refusal.empty() && next < 2 * static_cast<int>(limits.maxTableEntries);) {
    std::vector<std::string> entries;
    size_t frameBytes = SetFrame(id, {}).size();
    for (;;) {
      std::string e = SetEntry(BloatKey(next, limits.maxKeyBytes), dense);
      if (frameBytes + e.size() + 1 > limits.maxFrameBytes || entries.size() == limits.maxEntriesPerMessage)
        break;
      frameBytes += e.size() + 1;
      entries.push_back(std::move(e));
      ++next;
    }
    ASSERT_FALSE(entries.empty()) << "not one entry fits in a frame";
    ++id;
    ASSERT_TRUE(filler->SendText(SetFrame(id, entries)));
    std::vector<json> errors;
    auto ack = AwaitAck(*filler, id, &errors);
    ASSERT_TRUE(ack) << "no ack for set " << id;
    accepted += ack->value("applied", 0u);
    for (const json& e : errors) {
      const std::string code = e.value("code", "");
      ASSERT_TRUE(code == "table_too_large" || code == "table_full") << e.dump();
      refusal = code;
    }
  }
  ASSERT_FALSE(refusal.empty()) << "the table took " << accepted << " entries without refusing one";

  // 2. The good client, past its snapshot before the attack starts.
  auto good = RawWebSocket::Connect(port);
  ASSERT_TRUE(good && good->status() == 101);
  ASSERT_TRUE(good->SendText(R"({"type":"hello","version":1,"name":"good"})"));
  const auto goodSnapshot = good->Read(30s);
  ExpectSnapshot(goodSnapshot, accepted, "good client");
  if (HasFatalFailure()) return;
  const size_t tableBytes = goodSnapshot->payload.size();
  const long rssBeforeAttack = StatusField("VmRSS");
  const double heapBeforeAttack = HeapMiB();
  std::printf("bloat: %zu entries accepted (then %s), snapshot of %zu bytes (%.2f MiB), %lld sets\n",
              accepted, refusal.c_str(), tableBytes, static_cast<double>(tableBytes) / (1 << 20),
              static_cast<long long>(id));

  // 3. The writer: the filler keeps changing one entry, in place and at the
  // same size, so that hellos keep finding a table newer than the last
  // snapshot.
  std::atomic<bool> attacking{true};
  std::atomic<int> writes{0}, writesRefused{0}, writerLost{0};
  const std::string rewrittenKey = BloatKey(0, limits.maxKeyBytes);
  std::jthread writer([&](std::stop_token stop) {
    const std::string values[2] = {EscapedControls('\x02', limits.maxStringBytes), dense};
    int64_t writeId = id;
    for (int i = 0; attacking && !stop.stop_requested(); ++i) {
      ++writeId;
      std::vector<json> errors;
      if (!filler->SendText(SetFrame(writeId, {SetEntry(rewrittenKey, values[i % 2])})) ||
          !AwaitAck(*filler, writeId, &errors)) {
        ++writerLost;
        return;
      }
      if (errors.empty()) {
        ++writes;
      } else {
        ++writesRefused;
      }
      std::this_thread::sleep_for(5ms);  // "now and then": the pace of the writer, not a wait
    }
  });

  // 4. The good client pings throughout the attack, at least kPings times.
  std::vector<double> pingMs;
  int pingsUnanswered = 0;  // the pinger stops at the first
  std::jthread pinger([&](std::stop_token stop) {
    for (int64_t p = 1; (p <= kPings || attacking) && !stop.stop_requested(); ++p) {
      const auto sent = Clock::now();
      if (!Ping(*good, p)) {
        ++pingsUnanswered;
        break;
      }
      pingMs.push_back(Ms(Clock::now() - sent));
      std::this_thread::sleep_for(2ms);  // spreads the pings over the attack
    }
  });

  // 5. The clients that never read, each after a change of the table, with
  // fresh clients asking for their snapshots in between.
  std::vector<std::unique_ptr<RawWebSocket>> silent;
  std::vector<double> freshMs;
  int refusedUpgrades = 0;
  for (int i = 0; i < kNonReaders; ++i) {
    const int seen = writes;
    EXPECT_TRUE(WaitUntil([&] { return writes > seen || writerLost; }, 10s)) << "the writer stalled";
    auto ws = RawWebSocket::Connect(port, {}, /*receiveBuffer=*/4096);
    if (!ws || ws->status() != 101) {
      ++refusedUpgrades;
      continue;
    }
    EXPECT_TRUE(ws->SendText(R"({"type":"hello","version":1,"name":"never-reads"})"));
    silent.push_back(std::move(ws));
    if ((i + 1) % (kNonReaders / kFreshClients) == 0) {
      // A slot left by the last fresh client may take a moment to be freed.
      EXPECT_TRUE(WaitUntil([&] { return server->GetConnectionCount() < limits.maxConnections; }, 10s));
      const FreshResult fresh = ConnectForSnapshot(port, "fresh");
      EXPECT_TRUE(fresh.upgraded) << "fresh client " << freshMs.size() << " was refused";
      ExpectSnapshot(fresh.first, accepted, "fresh client");
      if (fresh.first && fresh.first->opcode == 1) freshMs.push_back(Ms(fresh.took));
    }
  }
  const long rssUnderAttack = StatusField("VmRSS");
  const double heapUnderAttack = HeapMiB();
  attacking = false;
  writer.join();
  pinger.join();  // each ping waits 10 s at most

  EXPECT_EQ(refusedUpgrades, 0) << "the server had slots for every client of the test";
  EXPECT_EQ(writerLost, 0) << "the writer's connection ended";
  EXPECT_EQ(writesRefused, 0) << "a rewrite at the same size must fit in a full table";
  EXPECT_EQ(pingsUnanswered, 0) << "after " << pingMs.size() << " answered pings";
  EXPECT_GE(pingMs.size(), static_cast<size_t>(kPings));
  EXPECT_EQ(freshMs.size(), static_cast<size_t>(kFreshClients));

  // The silent clients are closed once their snapshot has made no progress
  // for the stall timeout; wait for that (or not: either is sound) and see
  // which of them went.
  WaitUntil([&] { return server->GetConnectionCount() <= 2; },
            std::chrono::milliseconds(limits.writeStallTimeoutMs) + 10s);
  const long rssAfterCloses = StatusField("VmRSS");
  const double heapAfterCloses = HeapMiB();
  int torn = 0, closedByFrame = 0, stillOpen = 0;
  // One at a time, each dropped at once: what the kernel still delivers to a
  // torn-down client (the rest of its snapshot) would otherwise pile up here
  // and count as the server's memory.
  for (auto& ws : silent) {
    const int code = ws->WaitForClose(200ms);
    ws.reset();
    if (code == -1) {
      ++torn;
    } else if (code == -2) {
      ++stillOpen;
    } else {
      ++closedByFrame;
    }
  }

  // The server still serves, after it all.
  const FreshResult after = ConnectForSnapshot(port, "after");
  EXPECT_TRUE(after.upgraded);
  ExpectSnapshot(after.first, accepted, "client after the attack");
  if (after.first && after.first->opcode == 1) freshMs.push_back(Ms(after.took));
  EXPECT_TRUE(Ping(*good, 0)) << "the good client lost its connection";

  watcher.request_stop();
  watcher.join();
  EXPECT_LE(mostConnections.load(), limits.maxConnections);

  std::printf("bloat: %d writes of one entry, %zu pings: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              writes.load(), pingMs.size(), Quantile(pingMs, 0.5), Quantile(pingMs, 0.99),
              Quantile(pingMs, 1));
  std::printf("bloat: %zu fresh clients, connect to whole snapshot: p50 %.2f ms, max %.2f ms\n",
              freshMs.size(), Quantile(freshMs, 0.5), Quantile(freshMs, 1));
  std::printf(
      "bloat: %zu clients that never read: %d torn down, %d closed with a close frame, %d still open\n",
      silent.size(), torn, closedByFrame, stillOpen);
  std::printf("bloat: at most %zu connections at once (limit %zu)\n", mostConnections.load(),
              limits.maxConnections);
  std::printf(
      "bloat: heap in use %.1f MiB before the attack, %.1f MiB with every silent client connected, %.1f MiB "
      "once they were closed\n",
      heapBeforeAttack, heapUnderAttack, heapAfterCloses);
  std::printf(
      "bloat: RSS %.1f MiB before the attack, %.1f MiB with every silent client connected, %.1f MiB once "
      "they were closed\n",
      static_cast<double>(rssBeforeAttack) / 1024, static_cast<double>(rssUnderAttack) / 1024,
      static_cast<double>(rssAfterCloses) / 1024);
  std::printf("bloat: peak RSS (VmHWM) %.1f MiB, VmPeak %.1f MiB, under an address space of %llu MiB\n",
              static_cast<double>(StatusField("VmHWM")) / 1024,
              static_cast<double>(StatusField("VmPeak")) / 1024,
              static_cast<unsigned long long>(kAddressSpace >> 20));

  silent.clear();
  good.reset();
  filler.reset();
  server->Stop();
  server.reset();
  zelto::DestroyInstance(inst);
  EXPECT_TRUE(WaitUntil([&] { return StatusField("Threads") <= threadsBefore; }, 10s))
      << StatusField("Threads") << " threads left, " << threadsBefore << " before the server started";
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that every allocation of the run, the server's among
  // them, is made under the cap.
  rlimit cap{};
  if (::getrlimit(RLIMIT_AS, &cap) != 0) {
    g_capError = std::string("getrlimit(RLIMIT_AS): ") + std::strerror(errno);
  } else {
    cap.rlim_cur = kAddressSpace;
    if (::setrlimit(RLIMIT_AS, &cap) != 0)
      g_capError = std::string("cannot lower the address space to 1 GiB: setrlimit(RLIMIT_AS): ") +
                   std::strerror(errno);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
