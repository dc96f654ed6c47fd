// Fanout.cpp: one writer, N subscribed clients: updates per second received
// by each and the server's CPU time per update, for ostrel-sim and for a bare
// Beast broadcast server; and the MQTT broker's latency and fan-out.
//
// Flow control, the same for every server: the writer stays at most kWindow
// messages ahead of the slowest subscriber, so no server's queues grow
// without bound and the figure is the rate the server sustains. ostrel-sim
// coalesces changes of a key; the writer cycles through kKeys > kWindow keys
// so that no two pending changes share a key and every write is delivered.
#include <charconv>
#include <cstdio>

#include "Clock.h"
#include "Common.h"
#include "Frames.h"
#ifdef DRIVORA_BENCH_HAVE_MOSQUITTO
#include "EndToEnd.h"
#include "Mqtt.h"
#endif

namespace bench {

namespace {

constexpr int64_t kWindow = 4000;
constexpr int64_t kKeys = 8000;
constexpr const char* kFanPrefix = "/bench/fan/";

struct FanoutResult {
  double ratePerClient = 0;     // mean over subscribers, updates/s
  double minRatePerClient = 0;  // the slowest subscriber
  int64_t writes = 0;
  double seconds = 0;
  double cpuUsPerWrite = 0;     // server CPU (stat utime+stime) per write
  bool complete = true;         // every subscriber got every write
};

struct Subscriber {
  std::atomic<int64_t> maxSeq{-1};
  std::atomic<int64_t> count{0};
  std::thread thread;
};

int64_t MinSeen(const std::vector<std::unique_ptr<Subscriber>>& subs) {
  int64_t m = INT64_MAX;
  for (const auto& s : subs) m = std::min(m, s->maxSeq.load(std::memory_order_relaxed));
  return m;
}

bool WaitSeen(const std::vector<std::unique_ptr<Subscriber>>& subs, int64_t seq, double seconds,
              const std::atomic<bool>& abort) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
  while (MinSeen(subs) < seq) {
    if (NowNs() > deadline || abort.load()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The measured part, common to every transport: warm-up, then writes within
// the window for `seconds`, then waits for the subscribers to catch up.
template <typename SendFn, typename PumpFn>
bool DriveWriter(const Config& config, pid_t serverPid, const std::vector<std::unique_ptr<Subscriber>>& subs,
                 int64_t warmWrites, SendFn&& send, PumpFn&& pump, const std::atomic<bool>& abort,
                 FanoutResult* out, std::string* error) {
  int64_t seq = 0;
  auto writeWithin = [&](int64_t endSeq, int64_t deadlineNs) {
    while (seq < endSeq && NowNs() < deadlineNs && !abort.load()) {
      if (seq - MinSeen(subs) > kWindow) {
        pump();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (!send(seq)) return false;
      ++seq;
    }
    pump();
    return true;
  };
  const int64_t warmDeadline = NowNs() + 20'000'000'000;
  if (!writeWithin(warmWrites, warmDeadline) || !WaitSeen(subs, warmWrites - 1, 20, abort)) {
    *error = "fan-out: the warm-up writes did not all arrive";
    return false;
  }
  std::vector<int64_t> c0;
  for (const auto& s : subs) c0.push_back(s->count.load());
  const CpuTime cpu0 = ReadCpuTime(serverPid);
  const int64_t t0 = NowNs();
  // Bounded in count as well as in time.
  if (!writeWithin(warmWrites + 50'000'000, t0 + static_cast<int64_t>(config.fanoutSeconds * 1e9))) {
    *error = "fan-out: the writer's connection was lost";
    return false;
  }
  const int64_t last = seq - 1;
  if (!WaitSeen(subs, last, 20, abort)) {
    *error = "fan-out: the subscribers did not catch up";
    return false;
  }
  const int64_t t1 = NowNs();
  const CpuTime cpu1 = ReadCpuTime(serverPid);
  out->writes = seq - warmWrites;
  out->seconds = static_cast<double>(t1 - t0) / 1e9;
  double sum = 0, min = 1e300;
  for (size_t i = 0; i < subs.size(); ++i) {
    const int64_t got = subs[i]->count.load() - c0[i];
    if (got < out->writes) out->complete = false;
    const double rate = static_cast<double>(got) / out->seconds;
    sum += rate;
    min = std::min(min, rate);
  }
  out->ratePerClient = sum / static_cast<double>(subs.size());
  out->minRatePerClient = min;
  out->cpuUsPerWrite = (cpu1.statSeconds - cpu0.statSeconds) * 1e6 / static_cast<double>(out->writes);
  return true;
}

enum class WsKind { kZelto, kFloor };

bool FanoutWs(const Config& config, WsKind kind, uint16_t port, pid_t serverPid, int clients, FanoutResult* out,
              std::string* error) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<WsClient>> conns;
  std::atomic<bool> abort{false};
  auto abortAll = [&] {
    abort.store(true);
    for (auto& c : conns) c->Abort();
  };
  Watchdog watchdog(config.fanoutSeconds + 90, abortAll);
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    abortAll();
    for (auto& s : subs)
      if (s->thread.joinable()) s->thread.join();
  }};

  for (int i = 0; i < clients; ++i) {
    auto conn = std::make_unique<WsClient>();
    if (kind == WsKind::kZelto) {
      if (!ConnectZelto(conn.get(), port, nullptr, error)) return false;
    } else if (!conn->Connect(port, "/", error) || !conn->Send("s")) {
      if (error->empty()) *error = "floor fan-out: subscribe failed";
      return false;
    }
    auto sub = std::make_unique<Subscriber>();
    Subscriber* s = sub.get();
    WsClient* c = conn.get();
    sub->thread = std::thread([s, c, kind] {
      std::string frame;
      int64_t local = -1;
      while (c->Receive(&frame)) {
        if (kind == WsKind::kZelto) {
          const size_t n = ForEachNumberUnder(frame, kFanPrefix, [&](double v) {
            if (v > static_cast<double>(local)) local = static_cast<int64_t>(v);
          });
          if (n == 0) continue;
          s->count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        } else {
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
  auto send = [&](int64_t seq) {
    if (kind == WsKind::kZelto) {
      message = SetMessage(kFanPrefix + std::to_string(seq % kKeys), "double", std::to_string(seq));
    } else {
      message = Padded(seq, 'b');
    }
    return w->Send(message);
  };
  const bool ok = DriveWriter(config, serverPid, subs, kind == WsKind::kZelto ? kKeys : 2000, send, [] {}, abort, out,
                              error);
  abortAll();
  Join join{drain.get()};
  return ok;
}

void AddFanoutRows(Table* table, int clients, const FanoutResult& z, const FanoutResult& f, bool brokerTarget) {
  const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
  table->Add({"fan-out " + n + ": updates/s received by each", Fmt(z.ratePerClient, 0), Fmt(f.ratePerClient, 0),
              Ratio(z.ratePerClient, f.ratePerClient),
              (brokerTarget ? ">= broker's (section 7); " : "") + std::string("slowest ") +
                  Fmt(z.minRatePerClient, 0) + (z.complete ? "" : ", NOT all delivered")});
  table->Add({"fan-out " + n + ": server CPU per update", Fmt(z.cpuUsPerWrite, 2, "us"), Fmt(f.cpuUsPerWrite, 2, "us"),
              Ratio(z.cpuUsPerWrite, f.cpuUsPerWrite),
              "per write; " + Fmt(z.cpuUsPerWrite / clients, 3, "us") + " per delivery; " +
                  std::to_string(z.writes) + " writes"});
}

}  // namespace

bool RunFanout(const Config& config, Table* table, std::string* error) {
  table->Section("4. fan-out: one writer, N subscribers (window " + std::to_string(kWindow) +
                 " writes ahead of the slowest) vs a bare Beast broadcast server (one frame per write)");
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

#ifdef DRIVORA_BENCH_HAVE_MOSQUITTO

namespace {

bool BrokerLatency(const Config& config, uint16_t port, std::vector<double>* oneWayUs, std::string* error) {
  MqttClient pub, sub;
  if (!pub.Connect(port, "bench-lat-pub", 5000, error) || !sub.Connect(port, "bench-lat-sub", 5000, error)) return false;
  const int warm = std::max(10, config.latencyCount / 20);
  const int total = warm + config.latencyCount;
  std::vector<int64_t> recvAt(static_cast<size_t>(total), 0);
  std::atomic<int64_t> received{-1};
  if (!sub.Subscribe("bench/lat", [&](std::string_view payload) {
        const int64_t now = NowNs();
        int64_t seq = -1;
        std::from_chars(payload.data(), payload.data() + payload.size(), seq);
        if (seq >= 0 && seq < total) recvAt[static_cast<size_t>(seq)] = now;
        received.store(seq, std::memory_order_release);
      }, 5000, error))
    return false;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) sub.Loop(50);
  });
  std::vector<int64_t> sentAt(static_cast<size_t>(total), 0);
  bool ok = true;
  for (int i = 0; i < total && ok; ++i) {
    const std::string payload = Padded(i, 0);
    sentAt[static_cast<size_t>(i)] = NowNs();
    if (!pub.Publish("bench/lat", payload)) {
      *error = "broker latency: publish failed";
      ok = false;
      break;
    }
    const int64_t deadline = NowNs() + 5'000'000'000;
    while (received.load(std::memory_order_acquire) < i) {
      if (NowNs() > deadline) {
        *error = "broker latency: message " + std::to_string(i) + " not received";
        ok = false;
        break;
      }
      pub.Loop(0);
    }
  }
  stop.store(true);
  loop.join();
  if (!ok) return false;
  for (int i = warm; i < total; ++i)
    oneWayUs->push_back(static_cast<double>(recvAt[static_cast<size_t>(i)] - sentAt[static_cast<size_t>(i)]) / 1e3);
  return true;
}

bool BrokerFanout(const Config& config, uint16_t port, pid_t brokerPid, int clients, FanoutResult* out,
                  std::string* error) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<MqttClient>> conns;
  std::atomic<bool> stop{false};
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stop.store(true);
    for (auto& s : subs)
      if (s->thread.joinable()) s->thread.join();
  }};
  Watchdog watchdog(config.fanoutSeconds + 90, [&] { stop.store(true); });
  for (int i = 0; i < clients; ++i) {
    auto conn = std::make_unique<MqttClient>();
    auto sub = std::make_unique<Subscriber>();
    Subscriber* s = sub.get();
    if (!conn->Connect(port, "bench-fan-sub-" + std::to_string(i), 5000, error)) return false;
    if (!conn->Subscribe("bench/fan", [s](std::string_view payload) {
          int64_t seq = -1;
          std::from_chars(payload.data(), payload.data() + payload.size(), seq);
          s->count.fetch_add(1, std::memory_order_relaxed);
          if (seq > s->maxSeq.load(std::memory_order_relaxed)) s->maxSeq.store(seq, std::memory_order_relaxed);
        }, 5000, error))
      return false;
    MqttClient* c = conn.get();
    sub->thread = std::thread([c, &stop] {
      while (!stop.load()) c->Loop(50);
    });
    conns.push_back(std::move(conn));
    subs.push_back(std::move(sub));
  }
  MqttClient pub;
  if (!pub.Connect(port, "bench-fan-pub", 5000, error)) return false;
  std::string payload;
  auto send = [&](int64_t seq) {
    payload = Padded(seq, 0);
    return pub.Publish("bench/fan", payload);
  };
  auto pump = [&] { pub.Loop(0); };
  return DriveWriter(config, brokerPid, subs, 2000, send, pump, stop, out, error);
}

}  // namespace

bool RunBroker(const Config& config, Table* table, std::string* error) {
  table->Section("7. MQTT broker (mosquitto, QoS 0, loopback, TCP_NODELAY): same latency and fan-out loads");
  if (config.mosquitto.empty()) {
    table->Note("mosquitto: not installed");
    return true;
  }
  if (!MqttLibraryInit()) {
    *error = "libmosquitto did not initialise";
    return false;
  }
  Endpoint broker;
  if (!StartEndpoint(config, Server::kMosquitto, "mosquitto", 0, &broker, error)) return false;
  const uint16_t port = broker.port;
  std::vector<double> oneWay;
  if (!BrokerLatency(config, port, &oneWay, error)) return false;
  const Summary b = Summarize(oneWay);
  const SharedFigures& fig = Figures();
  table->Add({"broker publish -> subscriber one-way p50", Fmt(b.p50, 1, "us"), Fmt(fig.floorOneWayP50Us, 1, "us"),
              Ratio(b.p50, fig.floorOneWayP50Us), "floor: bare Beast one-way (section 2)"});
  table->Add({"broker publish -> subscriber one-way p99", Fmt(b.p99, 1, "us"), Fmt(fig.floorOneWayP99Us, 1, "us"),
              Ratio(b.p99, fig.floorOneWayP99Us), ""});
  table->Add({"broker publish -> subscriber one-way max", Fmt(b.max, 1, "us"), Fmt(fig.floorOneWayMaxUs, 1, "us"),
              Ratio(b.max, fig.floorOneWayMaxUs), "n=" + std::to_string(b.n)});
  if (fig.controlP50Us > 0) {
    table->Add({"ostrel-sim control latency p50 vs broker", Fmt(fig.controlP50Us, 1, "us"), Fmt(b.p50, 1, "us"),
                Ratio(fig.controlP50Us, b.p50), "floor column: broker; target below the broker's"});
    table->Add({"ostrel-sim control latency p99 vs broker", Fmt(fig.controlP99Us, 1, "us"), Fmt(b.p99, 1, "us"),
                Ratio(fig.controlP99Us, b.p99), "floor column: broker; target below the broker's"});
  }
  for (int clients : config.fanoutClients) {
    FanoutResult r;
    if (!BrokerFanout(config, port, broker.pid(), clients, &r, error)) return false;
    const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    double floorRate = -1, simRate = -1, simCpu = -1;
    for (auto& [c, v] : fig.floorFanoutRate)
      if (c == clients) floorRate = v;
    for (auto& [c, v] : fig.fanoutRate)
      if (c == clients) simRate = v;
    for (auto& [c, v] : fig.fanoutCpuUs)
      if (c == clients) simCpu = v;
    table->Add({"broker fan-out " + n + ": msgs/s received by each", Fmt(r.ratePerClient, 0), Fmt(floorRate, 0),
                Ratio(r.ratePerClient, floorRate),
                "floor: bare Beast broadcast; slowest " + Fmt(r.minRatePerClient, 0) +
                    (r.complete ? "" : ", NOT all delivered")});
    table->Add({"broker fan-out " + n + ": broker CPU per message", Fmt(r.cpuUsPerWrite, 2, "us"), "", "",
                std::to_string(r.writes) + " messages"});
    if (simRate > 0)
      table->Add({"ostrel-sim fan-out " + n + " vs broker (rate)", Fmt(simRate, 0), Fmt(r.ratePerClient, 0),
                  Ratio(simRate, r.ratePerClient),
                  clients == 10 ? "floor column: broker; target >= 1.00x" : "floor column: broker"});
    if (simCpu > 0)
      table->Add({"ostrel-sim fan-out " + n + " vs broker (CPU/update)", Fmt(simCpu, 2, "us"),
                  Fmt(r.cpuUsPerWrite, 2, "us"), Ratio(simCpu, r.cpuUsPerWrite), "floor column: broker"});
  }
  broker.Stop(error);
  return true;
}

#else

bool RunBroker(const Config& config, Table* table, std::string*) {
  table->Section("7. MQTT broker (mosquitto)");
  table->Note(config.mosquitto.empty() ? "mosquitto: not installed"
                                       : "mosquitto: not installed (libmosquitto-dev was missing when this was built)");
  return true;
}

#endif

}  // namespace bench
