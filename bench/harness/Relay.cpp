// Relay.cpp: a write by client A until client B receives it, end to end over
// the network (both clients in this process, one CLOCK_MONOTONIC):
//   9. a plain key written -> the update received, beside a bare Beast relay
//      (A's frame forwarded to B), mosquitto (publish -> subscriber) and
//      redis-server (PUBLISH -> SUBSCRIBE, and SET -> keyspace notification);
//  10. the control loop: enabled? written -> the robot's view
//      (/ostrel/driver_station/enabled) showing the new value, idle and with
//      N other clients flooding writes, beside the same relays under the same
//      flood (for the peers: A publishes to a topic B subscribes to, the
//      flooders publish to their own).
// One write at a time: A writes once B has received the previous one.
#include <charconv>

#include "Clock.h"
#include "EndToEnd.h"
#include "Frames.h"

namespace bench {

namespace {

constexpr const char* kPlainKey = "/bench/plain";
// A writes this key while B watches the different key kHostEnabled, so the control figure includes
// the host's work of turning one into the other.
constexpr const char* kEnabled = control::kEnabled.key;
constexpr const char* kHostEnabled = "/ostrel/driver_station/enabled";
// Unacknowledged writes each flooder keeps in flight.
constexpr int kFloodWindow = 8;
// Nanoseconds, the longest B may wait for one write. The timeout message spells out "5 s" itself,
// so change the two together.
constexpr int64_t kWaitNs = 5'000'000'000;

// What is measured on one server. Each value needs a case in ServerOf and in MeasurePair's write
// and match switches, and one in its listening switch if B must subscribe first.
enum class Pair { kHostPlain, kHostControl, kFloorRelay, kMqtt, kRedisPublish, kRedisKeyspace };

Server ServerOf(Pair p) {
  switch (p) {
    case Pair::kHostPlain:
    case Pair::kHostControl:
      return Server::kHost;
    case Pair::kFloorRelay:
      return Server::kFloor;
    case Pair::kMqtt:
      return Server::kMosquitto;
    case Pair::kRedisPublish:
    case Pair::kRedisKeyspace:
      return Server::kRedis;
  }
  return Server::kHost;
}

// The flood may use another kind of write than the measured one: A publishes to mosquitto at QoS
// 0, while the flooders use QoS 1, whose PUBACKs can be counted as acknowledgements.
WriteKind FloodKind(Server s) {
  switch (s) {
    case Server::kHost:
      return WriteKind::kHostSet;
    case Server::kFloor:
      return WriteKind::kFloorEcho;
    case Server::kMosquitto:
      return WriteKind::kMqttQos1;
    case Server::kRedis:
      return WriteKind::kRedisPublish;
  }
  return WriteKind::kHostSet;
}

// The outcome of one MeasurePair call. While ran is false the rest means nothing, and AddRows
// prints no rows for it. The vector us holds one latency in microseconds per measured write,
// warm-up left out.
struct PairResult {
  bool ran = false;
  std::vector<double> us;
  double floodAcksPerSecond = 0;
  double serverCpuPercent = 0;
  std::string threads;  // the server's busiest threads
  int flooders = 0;
};

// Parsing stops at the first character that is not a digit, so padding after the number is
// ignored. Text without a leading number leaves v at -1, which can't equal a write's index, as
// those start at 0.
int64_t LeadingNumber(std::string_view s) {
  int64_t v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Starts an endpoint of its own for this pair, makes B listen, starts the flood, then sends
// numbered writes from A one at a time and polls both clients until B's handler has stamped each.
// Returns false with *error set on a failure.
bool MeasurePair(const Config& config, Pair pair, int flooders, PairResult* out, std::string* error) {
  const Server server = ServerOf(pair);
  out->flooders = flooders;
  // A server that is not installed is no failure: the caller gets true with out->ran still false,
  // and the remaining pairs go on.
  if (!Installed(config, server)) return true;
  const std::string tag = std::string("relay-") + NameOf(server) + "-" + std::to_string(flooders);
  Endpoint ep;
  // The two extra connections are A and B, beside the flooders.
  if (!StartEndpoint(config, server, tag, flooders + 2, &ep, error)) return false;
  RawConn a(ProtoOf(server)), b(ProtoOf(server));
  // The control loop's writer is a console, as an operator's is: it joins
  // once the flood runs, from when it is polled all along.
  const bool console = pair == Pair::kHostControl;
  // For the control loop only B connects here; A follows after flood.Start.
  if ((!console && !ConnectClient(ep, &a, "a", error)) || !ConnectClient(ep, &b, "b", error)) return false;

  // B listens.
  switch (pair) {
    case Pair::kFloorRelay:
      if (!FloorSubscribe(&b, error)) return false;
      break;
    case Pair::kMqtt:
      if (!b.MqttSubscribe("bench/plain", error)) return false;
      break;
    case Pair::kRedisPublish:
    case Pair::kRedisKeyspace: {
      if (pair == Pair::kRedisKeyspace) {
        // K$ turns on keyspace events for string commands such as SET. The reply is awaited
        // because A and B are separate connections: without it nothing orders this setting before
        // what follows.
        a.Command({"CONFIG", "SET", "notify-keyspace-events", "K$"});
        if (!a.WaitFor([](const Msg& m) { return m.kind == Msg::kReply; }, 5000, error)) return false;
      }
      b.Command({"SUBSCRIBE", pair == Pair::kRedisKeyspace ? "__keyspace@0__:bench:plain" : "bench:plain"});
      // The confirmation comes as kOther. Redis keeps no pub/sub message for later subscribers, so
      // a write sent before this point could be missed and would end in the timeout.
      if (!b.WaitFor([](const Msg& m) { return m.kind == Msg::kOther; }, 5000, error)) return false;
      break;
    }
    default:
      break;
  }

  Flood flood(ep, FloodKind(server), NamePrefix(server, "flood"), flooders, kFloodWindow);
  if (!flood.Start(error)) return false;
  if (console && !ConnectClient(ep, &a, "a", error, nullptr, true)) return false;

  // B's handler stamps the message that carries the value A wrote last.
  int64_t expect = -1, gotAt = 0;
  // Runs inside Poll on this thread, so expect and gotAt need no atomics. It captures locals by
  // reference and must not be called after this function returns.
  b.onMessage = [&](RawConn&, const Msg& m) {
    // The first match counts; later messages are ignored until the write loop sets gotAt back to
    // 0.
    if (gotAt != 0) return;
    bool match = false;
    switch (pair) {
      case Pair::kHostPlain:
        // Compared as numbers, so it doesn't matter whether the server prints 7 or 7.0.
        match = m.kind == Msg::kText && NumberIs(m.payload, kPlainKey, static_cast<double>(expect));
        break;
      case Pair::kHostControl:
        // Even writes expect true and odd ones false, as in the write lambda. Neighbouring writes
        // therefore differ: while write 3 waits for false, a frame still showing write 2's true
        // does not match.
        match = m.kind == Msg::kText && ValueIs(m.payload, kHostEnabled, expect % 2 == 0 ? "true" : "false");
        break;
      case Pair::kFloorRelay:
        // The number follows the marker letter: a payload starting with b42 matches write 42.
        match = m.kind == Msg::kText && m.payload.size() > 1 && m.payload[0] == 'b' &&
                LeadingNumber(m.payload.substr(1)) == expect;
        break;
      case Pair::kMqtt:
      case Pair::kRedisPublish:
        match = m.kind == Msg::kPublish && LeadingNumber(m.payload) == expect;
        break;
      case Pair::kRedisKeyspace:
        // A keyspace notification carries the name of the event, not the value written, so it
        // can't be compared with expect. Taking whichever message comes works because B subscribes
        // to a single channel and one write is outstanding at a time.
        match = m.kind == Msg::kPublish;
        break;
    }
    // Takes the time the bytes were read, not the time now, so decoding and matching in this
    // process stay out of the latency.
    if (match) gotAt = m.at;
  };
  // Sends write i in the form B's handler checks for; change the two switches together.
  auto write = [&](int64_t i) {
    switch (pair) {
      case Pair::kHostPlain:
        a.SendText(SetMessage(kPlainKey, "double", std::to_string(i)));
        break;
      case Pair::kHostControl:
        a.SendText(SetMessage(kEnabled, "boolean", i % 2 == 0 ? "true" : "false"));
        break;
      case Pair::kFloorRelay:
        a.SendText(Padded(i, 'b'));
        break;
      case Pair::kMqtt:
        a.Publish("bench/plain", Padded(i, 0));
        break;
      case Pair::kRedisPublish:
        a.Command({"PUBLISH", "bench:plain", Padded(i, 0)});
        break;
      case Pair::kRedisKeyspace:
        a.Command({"SET", "bench:plain", std::to_string(i)});
        break;
    }
  };

  // A twentieth of the count, but at least 5: a relayCount of 2000 gives 100 warm-up writes, 40
  // gives 5 rather than 2.
  const int warm = std::max(5, config.relayCount / 20);
  // The time budget starts before the warm-up, so a slow warm-up leaves less of it for the
  // measured writes.
  const int64_t endBy = NowNs() + static_cast<int64_t>(config.relaySeconds * 1e9);
  int64_t acked0 = 0, t0 = 0;
  std::unique_ptr<CpuWindow> cpu;
  for (int64_t i = 0; i < warm + config.relayCount; ++i) {
    // Baselines are taken just before the first measured write, which keeps the warm-up out of the
    // acknowledgement rate and the CPU share.
    if (i == warm) {
      acked0 = flood.Acked();
      t0 = NowNs();
      cpu = std::make_unique<CpuWindow>(ep.pid());
    }
    // Testing i > warm rather than i >= warm lets the first measured write go ahead even when the
    // warm-up has used up the time.
    if (i > warm && NowNs() > endBy) break;  // bounded in time as well as count
    expect = i;
    gotAt = 0;
    // Read before the write, so encoding the message and handing it to the socket count towards
    // the latency.
    const int64_t sentAt = NowNs();
    write(i);
    const int64_t deadline = sentAt + kWaitNs;
    while (gotAt == 0) {
      // A is polled too, so that its queued output goes out and the answers to its writes are
      // read. The 10 ms is only the longest wait before the deadline is looked at again.
      if (!Poll({&a, &b}, 10)) {
        *error =
            std::string(NameOf(server)) + ": client A or B lost its connection at write " + std::to_string(i);
        return false;
      }
      if (NowNs() > deadline) {
        *error = std::string(NameOf(server)) + ": client B did not receive write " + std::to_string(i) +
                 " within 5 s";
        return false;
      }
    }
    if (i >= warm) out->us.push_back(static_cast<double>(gotAt - sentAt) / 1e3);
  }
  const double seconds = static_cast<double>(NowNs() - t0) / 1e9;
  // cpu is null if the loop never reached write number warm, as with a relayCount of 0.
  out->serverCpuPercent = cpu ? cpu->Percent() : 0;
  out->threads = cpu ? cpu->Threads() : "";
  // Read before flood.Stop, so the count and the seconds both cover time in which the flooders
  // were running.
  out->floodAcksPerSecond = static_cast<double>(flood.Acked() - acked0) / seconds;
  flood.Stop();
  // One lost flooder fails the whole measurement, since the load would be smaller than the row
  // claims.
  if (flood.Lost() > 0) {
    *error = std::string(NameOf(server)) + " closed " + std::to_string(flood.Lost()) + " flooder(s)";
    return false;
  }
  if (flood.Errors() > 0) {
    *error = std::string(NameOf(server)) + " refused " + std::to_string(flood.Errors()) + " flood write(s)";
    return false;
  }
  out->ran = true;
  return ep.Stop(error);
}

std::string Load(int flooders) { return flooders == 0 ? "idle" : std::to_string(flooders) + " flooders"; }

// A pair of rows (p50, p99) of one server beside the floor relay.
void AddRows(Table* table, const std::string& what, const PairResult& r, const PairResult& floor,
             const std::string& p50Target, const std::string& p99Target) {
  if (!r.ran) return;
  const Summary s = Summarize(r.us);
  const Summary f = Summarize(floor.us);
  // The floor's own row is recognised by address, so the caller must pass the same object twice; a
  // copy would be printed beside itself. Without a floor result the comparison columns stay empty
  // too.
  const bool bare = &r == &floor || !floor.ran;
  auto row = [&](const char* q, double v, double fv, const std::string& target) {
    table->Add(
        {what + " " + q, Fmt(v, 1, "us"), bare ? "" : Fmt(fv, 1, "us"), bare ? "" : Ratio(v, fv), target});
  };
  row("p50", s.p50, f.p50, p50Target);
  row("p99", s.p99, f.p99, p99Target);
}

std::string FloodNote(const char* who, const PairResult& r) {
  return std::string(who) + ": " + Fmt(r.floodAcksPerSecond, 0) +
         " flood writes/s acknowledged, server CPU " + Fmt(r.serverCpuPercent, 0, "%") +
         " of a core (threads " + r.threads + ")";
}

}  // namespace

// Measures first and prints after, section by section. The first failing pair ends the run with
// false, and the section being measured is then not printed.
bool RunRelay(const Config& config, Table* table, std::string* error) {
  // 9: a plain key, idle.
  PairResult hostPlain, floor0, mqtt0, redis0, keyspace0;
  // The pairs run one after another, each into the result its pointer names, so the servers don't
  // compete for the CPU.
  for (auto [pair, out] : {std::pair{Pair::kHostPlain, &hostPlain}, std::pair{Pair::kFloorRelay, &floor0},
                           std::pair{Pair::kMqtt, &mqtt0}, std::pair{Pair::kRedisPublish, &redis0},
                           std::pair{Pair::kRedisKeyspace, &keyspace0}})
    if (!MeasurePair(config, pair, 0, out, error)) return false;
  table->Section(
      "9. plain key written by client A -> the update received by client B (end to end, one client each,"
      " raw sockets) vs a bare Beast relay (A's frame forwarded to B)");
  NoteMissingPeers(config, table);
  const Summary f0 = Summarize(floor0.us);
  // The p99 row has no target here; its target column carries the number of samples instead.
  AddRows(table, "ostrel-sim plain write -> other client", hostPlain, floor0,
          "<= 3x floor relay (" + Fmt(3 * f0.p50, 1, "us") + ")", "n=" + std::to_string(hostPlain.us.size()));
  AddRows(table, "bare Beast relay (the floor)", floor0, floor0, "", "");
  AddRows(table, "mosquitto publish -> subscriber", mqtt0, floor0, "", "");
  AddRows(table, "redis PUBLISH -> SUBSCRIBE", redis0, floor0, "", "");
  AddRows(table, "redis SET -> keyspace notification", keyspace0, floor0, "", "");

  // 10: the control loop, idle and under the flood.
  const int hostMax = HostClients(config, 1000, 2);
  std::vector<int> loads;
  std::vector<int> skipped;
  // With a hostMax of 100, loads of 0, 50 and 200 split into 0 and 50 to run and 200 to skip. A
  // skipped load is not run on the peers either.
  for (int n : config.relayFlooders) (n <= hostMax ? loads : skipped).push_back(n);
  struct LoadResults {
    PairResult host, floor, mqtt, redis;
  };
  // Runs parallel to loads: results[i] belongs to loads[i].
  std::vector<LoadResults> results(loads.size());
  for (size_t i = 0; i < loads.size(); ++i) {
    const int n = loads[i];
    if (!MeasurePair(config, Pair::kHostControl, n, &results[i].host, error)) return false;
    // At idle the relays would repeat section 9's measurements, so those results are copied. Only
    // the host is measured anew, as its control loop is another pair than its plain write.
    if (n == 0) {
      results[i].floor = floor0;
      results[i].mqtt = mqtt0;
      results[i].redis = redis0;
      continue;
    }
    if (!MeasurePair(config, Pair::kFloorRelay, n, &results[i].floor, error) ||
        !MeasurePair(config, Pair::kMqtt, n, &results[i].mqtt, error) ||
        !MeasurePair(config, Pair::kRedisPublish, n, &results[i].redis, error))
      return false;
  }
  table->Section(
      "10. control loop end to end: A writes enabled? (true/false in turn) -> B receives " +
      std::string(kHostEnabled) + " with the new value; idle and beside N clients flooding writes (" +
      std::to_string(kFloodWindow) +
      " unacknowledged each, every frame read) vs the bare relay and the peers under the same flood");
  NoteMissingPeers(config, table);
  table->Note(
      "peers: A publishes to a topic/channel B subscribes to; the flooders publish to their own"
      " (mosquitto at QoS 1, acknowledged by PUBACK; redis PUBLISH, by its reply); the bare relay's"
      " flooders send frames it echoes");
  for (int n : skipped)
    table->Note(std::to_string(n) + " flooders: not run: the host serves " +
                std::to_string(kHostDefaultConnections) + " connections and has no --max-connections yet");
  for (size_t i = 0; i < loads.size(); ++i) {
    const LoadResults& r = results[i];
    const std::string load = Load(loads[i]);
    const Summary f = Summarize(r.floor.us);
    const Summary m = Summarize(r.mqtt.us);
    std::string p50Target, p99Target;
    // Only the idle row has a p50 target: a floor p50 of 40.0 us gives a limit of 80.0 us.
    if (loads[i] == 0) p50Target = "<= 2x floor relay (" + Fmt(2 * f.p50, 1, "us") + ")";
    // Mosquitto's p99 under the same load is shown for reference at every load it ran at, and
    // marked as a target at 50 flooders only.
    if (r.mqtt.ran)
      p99Target = "mosquitto p99 " + Fmt(m.p99, 1, "us") + (loads[i] == 50 ? " (target: <=)" : "");
    AddRows(table, "ostrel-sim enabled? -> view at B, " + load, r.host, r.floor, p50Target, p99Target);
    if (loads[i] == 0) continue;  // the idle relays are in section 9
    AddRows(table, "bare Beast relay, " + load, r.floor, r.floor, "", "");
    AddRows(table, "mosquitto publish -> subscriber, " + load, r.mqtt, r.floor, "", "");
    AddRows(table, "redis PUBLISH -> SUBSCRIBE, " + load, r.redis, r.floor, "", "");
    table->Note(FloodNote("ostrel-sim", r.host) + "; " + FloodNote("bare relay", r.floor));
    if (r.mqtt.ran || r.redis.ran)
      table->Note((r.mqtt.ran ? FloodNote("mosquitto", r.mqtt) + "; " : std::string()) +
                  (r.redis.ran ? FloodNote("redis", r.redis) : std::string()));
  }
  return true;
}

}  // namespace bench
