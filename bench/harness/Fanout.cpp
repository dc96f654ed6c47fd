// Fanout.cpp: one writer, N subscribed clients: updates per second received
// by each and the server's CPU time per update, for ostrel-sim and for a bare
// Beast broadcast server (the writer's flow control is in FanoutWriter.h).
//
// ostrel-sim coalesces changes of a key; the writer cycles through
// kKeys > kWindow keys so that no two pending changes share a key and every
// write is delivered.
#include <charconv>
#include <cstdio>

#include "Clock.h"
#include "Common.h"
#include "FanoutWriter.h"
#include "Frames.h"

namespace bench {

namespace {

// The sequence number modulo this picks the key, so sequence 8003 writes key 3 again, 8000 writes
// after sequence 3. With at most about kWindow (4000) writes outstanding, the earlier change has
// long been received by then.
constexpr int64_t kKeys = 8000;
constexpr const char* kFanPrefix = "/bench/fan/";

enum class WsKind { kZelto, kFloor };

bool FanoutWs(const Config& config, WsKind kind, uint16_t port, pid_t serverPid, int clients,
              FanoutResult* out, std::string* error) {
  // Declared before the watchdog and the cleanup, so both vectors outlive everything that refers
  // to them.
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<WsClient>> conns;
  std::atomic<bool> abort{false};
  auto abortAll = [&] {
    abort.store(true);
    for (auto& c : conns) c->Abort();
  };
  // DriveWriter's own limits add up to 60 s around the measured time: 20 s of warm-up writes, 20 s
  // for their arrival and 20 s for the final catch-up. The other 30 s are left for connecting.
  Watchdog watchdog(config.fanoutSeconds + 90, abortAll);
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    // Runs on every return. Aborting comes first because a thread blocked in Receive would keep
    // join waiting, and a thread still joinable when subs is destroyed would terminate the
    // program.
    abortAll();
    for (auto& s : subs)
      if (s->thread.joinable()) s->thread.join();
  }};

  for (int i = 0; i < clients; ++i) {
    auto conn = std::make_unique<WsClient>();
    if (kind == WsKind::kZelto) {
      if (!ConnectZelto(conn.get(), port, nullptr, error)) return false;
    } else if (!conn->Connect(port, "/", error) || !conn->Send("s")) {
      // Send reports no reason of its own, so the text is filled in only when Connect left none.
      if (error->empty()) *error = "floor fan-out: subscribe failed";
      return false;
    }
    auto sub = std::make_unique<Subscriber>();
    // The thread gets raw pointers because the unique_ptrs move into the vectors below; the
    // objects themselves stay where they are on the heap.
    Subscriber* s = sub.get();
    WsClient* c = conn.get();
    sub->thread = std::thread([s, c, kind] {
      std::string frame;
      // Highest sequence number seen so far, -1 before the first.
      int64_t local = -1;
      while (c->Receive(&frame)) {
        if (kind == WsKind::kZelto) {
          // One frame may carry several entries, so deliveries are counted by entry, and the
          // maximum is taken whatever order the entries have.
          const size_t n = ForEachNumberUnder(frame, kFanPrefix, [&](double v) {
            if (v > static_cast<double>(local)) local = static_cast<int64_t>(v);
          });
          // Frames without a fan-out key leave both counters alone.
          if (n == 0) continue;
          s->count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        } else {
          // The number starts at the second byte. If none can be read, v stays -1 and the maximum
          // keeps its old value.
          int64_t v = -1;
          std::from_chars(frame.data() + 1, frame.data() + frame.size(), v);
          local = std::max(local, v);
          s->count.fetch_add(1, std::memory_order_relaxed);
        }
        s->maxSeq.store(local, std::memory_order_relaxed);
      }
    });
    conns.push_back(std::move(conn));
    subs.push_back(std::move(sub));
  }

  auto writer = std::make_unique<WsClient>();
  if (kind == WsKind::kZelto) {
    if (!ConnectZelto(writer.get(), port, nullptr, error)) return false;
  } else if (!writer->Connect(port, "/", error)) {
    return false;
  }
  WsClient* w = writer.get();
  // Kept with the subscribers' connections so that abortAll ends this one too, which is what lets
  // the drain thread finish.
  conns.push_back(std::move(writer));
  // Every client of ostrel-sim receives every update, the writer too: drain.
  auto drain = std::make_unique<Subscriber>();
  if (kind == WsKind::kZelto) {
    drain->thread = std::thread([w] {
      std::string frame;
      while (w->Receive(&frame)) {
      }
    });
  }
  struct Join {
    Subscriber* s;
    ~Join() {
      if (s->thread.joinable()) s->thread.join();
    }
  };

  std::string message;
  // The value sent is the sequence number itself, which is how a subscriber's maxSeq can be
  // compared with the writer's position.
  auto send = [&](int64_t seq) {
    if (kind == WsKind::kZelto) {
      message = SetMessage(kFanPrefix + std::to_string(seq % kKeys), "double", std::to_string(seq));
    } else {
      message = Padded(seq, 'b');
    }
    return w->Send(message);
  };
  // The warm-up for ostrel-sim is one full round of the keys, so the measured writes change keys
  // that have been written before. The pump is empty because other threads do the receiving.
  const bool ok = DriveWriter(
      config, serverPid, subs, kind == WsKind::kZelto ? kKeys : 2000, send, [] {}, abort, out, error);
  abortAll();
  // Must follow abortAll, or the join would wait on a Receive that has no reason to return. It is
  // destroyed before drain, whose thread it joins.
  Join join{drain.get()};
  return ok;
}

void AddFanoutRows(Table* table, int clients, const FanoutResult& z, const FanoutResult& f,
                   bool brokerTarget) {
  const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
  table->Add({"fan-out " + n + ": updates/s received by each", Fmt(z.ratePerClient, 0),
              Fmt(f.ratePerClient, 0), Ratio(z.ratePerClient, f.ratePerClient),
              (brokerTarget ? ">= broker's (section 7); " : "") + std::string("slowest ") +
                  Fmt(z.minRatePerClient, 0) + (z.complete ? "" : ", NOT all delivered")});
  // CPU per delivery divides the cost of a write by the number of subscribers: 20 us per write
  // with 10 clients gives 2 us per delivery.
  table->Add({"fan-out " + n + ": server CPU per update", Fmt(z.cpuUsPerWrite, 2, "us"),
              Fmt(f.cpuUsPerWrite, 2, "us"), Ratio(z.cpuUsPerWrite, f.cpuUsPerWrite),
              "per write; " + Fmt(z.cpuUsPerWrite / clients, 3, "us") + " per delivery; " +
                  std::to_string(z.writes) + " writes"});
}

}  // namespace

bool RunFanout(const Config& config, Table* table, std::string* error) {
  table->Section("4. fan-out: one writer, N subscribers (window " + std::to_string(kWindow) +
                 " writes ahead of the slowest) vs a bare Beast broadcast server (one frame per write)");
  // The two servers run one after the other, each in its own scope, so that neither takes CPU time
  // from the other's measurement. Rows and figures are added once both runs have succeeded; a
  // failure ends the section but keeps the rows of earlier client counts.
  for (int clients : config.fanoutClients) {
    FanoutResult z, f;
    {
      Sim sim;
      if (!StartSim(config, "", "fanout-" + std::to_string(clients), &sim, error)) return false;
      if (!FanoutWs(config, WsKind::kZelto, sim.port, sim.process.pid(), clients, &z, error)) return false;
      if (!sim.process.Stop()) {
        *error = "fan-out: ostrel-sim did not stop cleanly";
        return false;
      }
    }
    {
      ChildProcess floor;
      uint16_t port = 0;
      if (!StartFloorProcess(config, "fanout-floor", &floor, &port, error)) return false;
      if (!FanoutWs(config, WsKind::kFloor, port, floor.pid(), clients, &f, error)) return false;
      floor.Stop();
    }
    AddFanoutRows(table, clients, z, f, clients == 10);
    Figures().fanoutRate.emplace_back(clients, z.ratePerClient);
    Figures().fanoutCpuUs.emplace_back(clients, z.cpuUsPerWrite);
    Figures().floorFanoutRate.emplace_back(clients, f.ratePerClient);
  }
  return true;
}

}  // namespace bench
