// Broker.cpp: the MQTT broker (mosquitto) beside ostrel-sim: its one-way
// latency and its fan-out under the loads of sections 2 and 4, each beside
// their floors and the simulator's figures from those sections.
#include <charconv>
#include <cstdio>

#include "Common.h"
#ifdef DRIVORA_BENCH_HAVE_MOSQUITTO
#include "Clock.h"
#include "EndToEnd.h"
#include "FanoutWriter.h"
#include "Mqtt.h"
#endif

namespace bench {

#ifdef DRIVORA_BENCH_HAVE_MOSQUITTO

namespace {

// Measures the broker under two loads and prints the results beside figures that other sections
// left in Figures(). RunBroker starts mosquitto as an endpoint, then hands its port to
// BrokerLatency, which sends one message at a time and times each on the shared monotonic clock,
// and to BrokerFanout, which runs once per configured client count with a thread for each
// subscriber. Both carry a sequence number at the head of a padded payload, and the receiving
// callback parses it back. RunControl has to run earlier in the same process for the latency
// comparison rows to appear, because the shared figures start at -1. Without the mosquitto library
// a stub prints a note instead.
bool BrokerLatency(const Config& config, uint16_t port, std::vector<double>* oneWayUs, std::string* error) {
  MqttClient pub, sub;
  if (!pub.Connect(port, "bench-lat-pub", 5000, error) || !sub.Connect(port, "bench-lat-sub", 5000, error))
    return false;
  // The warm-up is 5% of the count but at least 10: a latencyCount of 2000 gives 100 warm-up
  // messages and a total of 2100, while a count of 40 still gets 10.
  const int warm = std::max(10, config.latencyCount / 20);
  const int total = warm + config.latencyCount;
  std::vector<int64_t> recvAt(static_cast<size_t>(total), 0);
  std::atomic<int64_t> received{-1};
  if (!sub.Subscribe(
          "bench/lat",
          [&](std::string_view payload) {
            // The time is taken before parsing, so the cost of reading the number is not counted
            // as latency.
            const int64_t now = NowNs();
            int64_t seq = -1;
            std::from_chars(payload.data(), payload.data() + payload.size(), seq);
            // The bounds check keeps a payload without a number (seq stays -1) or with one outside
            // this run from writing past recvAt.
            if (seq >= 0 && seq < total) recvAt[static_cast<size_t>(seq)] = now;
            // The release store comes after the write to recvAt and pairs with the acquire load in
            // the sending loop, so a sender that sees seq also sees its time stamp.
            received.store(seq, std::memory_order_release);
          },
          5000, error))
    return false;
  std::atomic<bool> stop{false};
  // The subscriber needs its own thread because the main thread is busy publishing and waiting.
  // Nothing between here and the join may return early: destroying a joinable std::thread ends the
  // program, which is why failures below set ok and break.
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
    // One message is in flight at a time: the next is published once this one has arrived, so
    // queueing behind earlier messages does not enter the figure. Each wait is bounded at 5
    // seconds.
    while (received.load(std::memory_order_acquire) < i) {
      if (NowNs() > deadline) {
        *error = "broker latency: message " + std::to_string(i) + " not received";
        ok = false;
        break;
      }
      // The publisher has no thread of its own, so its connection is serviced from this wait.
      pub.Loop(0);
    }
  }
  stop.store(true);
  loop.join();
  if (!ok) return false;
  // The arrays are read after the join, when the callback can no longer write to them. Warm-up
  // entries are skipped and nanoseconds become microseconds: a difference of 150000 gives 150.
  for (int i = warm; i < total; ++i)
    oneWayUs->push_back(static_cast<double>(recvAt[static_cast<size_t>(i)] - sentAt[static_cast<size_t>(i)]) /
                        1e3);
  return true;
}

// Connects and subscribes every client before the publisher exists, then leaves the pacing and
// counting to DriveWriter, which gets the sending and pumping steps as lambdas. Each subscriber
// thread holds raw pointers into subs and conns, so those vectors are declared first and outlive
// the threads.
bool BrokerFanout(const Config& config, uint16_t port, pid_t brokerPid, int clients, FanoutResult* out,
                  std::string* error) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<MqttClient>> conns;
  std::atomic<bool> stop{false};
  // Runs on every return path. As it is declared after subs, conns and stop, it is destroyed
  // before them, so the threads are joined while the connections and counters they use still
  // exist.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stop.store(true);
    for (auto& s : subs)
      if (s->thread.joinable()) s->thread.join();
  }};
  // With the default 3 seconds of load this fires after 93 seconds. It sets the same flag that
  // ends the subscriber threads and that DriveWriter receives.
  Watchdog watchdog(config.fanoutSeconds + 90, [&] { stop.store(true); });
  for (int i = 0; i < clients; ++i) {
    auto conn = std::make_unique<MqttClient>();
    auto sub = std::make_unique<Subscriber>();
    // The callback keeps this raw pointer. Moving the unique_ptr into subs later does not move the
    // Subscriber itself, so the pointer stays valid.
    Subscriber* s = sub.get();
    if (!conn->Connect(port, "bench-fan-sub-" + std::to_string(i), 5000, error)) return false;
    if (!conn->Subscribe(
            "bench/fan",
            [s](std::string_view payload) {
              int64_t seq = -1;
              std::from_chars(payload.data(), payload.data() + payload.size(), seq);
              s->count.fetch_add(1, std::memory_order_relaxed);
              // A separate load and store is enough for the maximum because each Subscriber is
              // updated by the callback of one connection only; with several writers a larger
              // value could be overwritten by a smaller one.
              if (seq > s->maxSeq.load(std::memory_order_relaxed))
                s->maxSeq.store(seq, std::memory_order_relaxed);
            },
            5000, error))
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
  // A missing broker is noted and counts as success, so a machine without mosquitto can still
  // complete the run.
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
  table->Add({"broker publish -> subscriber one-way p50", Fmt(b.p50, 1, "us"),
              Fmt(fig.floorOneWayP50Us, 1, "us"), Ratio(b.p50, fig.floorOneWayP50Us),
              "floor: bare Beast one-way (section 2)"});
  table->Add({"broker publish -> subscriber one-way p99", Fmt(b.p99, 1, "us"),
              Fmt(fig.floorOneWayP99Us, 1, "us"), Ratio(b.p99, fig.floorOneWayP99Us), ""});
  table->Add({"broker publish -> subscriber one-way max", Fmt(b.max, 1, "us"),
              Fmt(fig.floorOneWayMaxUs, 1, "us"), Ratio(b.max, fig.floorOneWayMaxUs),
              "n=" + std::to_string(b.n)});
  // The control figures stay at -1 until RunControl has stored them, so these rows are left out
  // when that section has not run. Here the broker takes the floor column, and a simulator figure
  // of 80 us against 100 us for the broker meets the target.
  if (fig.controlP50Us > 0) {
    table->Add({"ostrel-sim control latency p50 vs broker", Fmt(fig.controlP50Us, 1, "us"),
                Fmt(b.p50, 1, "us"), Ratio(fig.controlP50Us, b.p50),
                "floor column: broker; target below the broker's"});
    table->Add({"ostrel-sim control latency p99 vs broker", Fmt(fig.controlP99Us, 1, "us"),
                Fmt(b.p99, 1, "us"), Ratio(fig.controlP99Us, b.p99),
                "floor column: broker; target below the broker's"});
  }
  for (int clients : config.fanoutClients) {
    FanoutResult r;
    if (!BrokerFanout(config, port, broker.pid(), clients, &r, error)) return false;
    const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    // -1 means that no earlier section measured this exact client count. The lookups below match
    // on the count, so a broker run with 10 clients is compared with 10-client figures and not
    // with the nearest ones.
    double floorRate = -1, simRate = -1, simCpu = -1;
    for (auto& [c, v] : fig.floorFanoutRate)
      if (c == clients) floorRate = v;
    for (auto& [c, v] : fig.fanoutRate)
      if (c == clients) simRate = v;
    for (auto& [c, v] : fig.fanoutCpuUs)
      if (c == clients) simCpu = v;
    table->Add({"broker fan-out " + n + ": msgs/s received by each", Fmt(r.ratePerClient, 0),
                Fmt(floorRate, 0), Ratio(r.ratePerClient, floorRate),
                "floor: bare Beast broadcast; slowest " + Fmt(r.minRatePerClient, 0) +
                    (r.complete ? "" : ", NOT all delivered")});
    table->Add({"broker fan-out " + n + ": broker CPU per message", Fmt(r.cpuUsPerWrite, 2, "us"), "", "",
                std::to_string(r.writes) + " messages"});
    // Rate and CPU are guarded separately, since either may be absent. For the rate a higher
    // simulator figure is better, for the CPU below a lower one.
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

// The stub keeps the same signature so that callers need no conditional code. It cannot fail,
// hence the unnamed error parameter, and it tells a missing broker from a broker that is present
// without its client library.
bool RunBroker(const Config& config, Table* table, std::string*) {
  table->Section("7. MQTT broker (mosquitto)");
  table->Note(config.mosquitto.empty()
                  ? "mosquitto: not installed"
                  : "mosquitto: not installed (libmosquitto-dev was missing when this was built)");
  return true;
}

#endif

}  // namespace bench
