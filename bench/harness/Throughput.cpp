// Throughput.cpp: what the servers sustain, every one driven by the same
// raw-socket clients:
//  11. acknowledged writes/s with N writers (each keeping a small window of
//      writes unacknowledged) and the server's CPU per write, beside a bare
//      Beast echo answering each frame and redis SET (and SET + PUBLISH to a
//      subscriber);
//  12. fan-out at a fixed rate: one writer at 1 kHz cycling over 100 keys, N
//      subscribers; the lag from each write to each subscriber receiving it
//      and the server's CPU, beside the bare Beast broadcast and redis
//      PUBLISH to the same subscribers.
#include <time.h>

#include <charconv>

#include "Clock.h"
#include "EndToEnd.h"
#include "Frames.h"

namespace bench {

namespace {

// Passed to Flood for every server measured here, so the rates compare at equal depth. With 4
// writers, at most 32 writes wait for an answer at once.
constexpr int kAckWindow = 8;

// Filled in by MeasureAcked. While ran is false the zeros mean "not measured", not a rate of zero,
// so RunAcked tests ran before it prints the redis figures.
struct AckedResult {
  bool ran = false;
  double writesPerSecond = 0;
  double cpuUsPerWrite = 0;
};

// Counts the acknowledgements that arrive inside a timed window while the writers keep running. A
// server that is not installed returns true with out->ran left false, so a missing peer does not
// fail the run; false means a real failure, with its reason in *error.
bool MeasureAcked(const Config& config, Server server, WriteKind kind, int writers, AckedResult* out,
                  std::string* error) {
  if (!Installed(config, server)) return true;
  const std::string tag = std::string("acked-") + NameOf(server) + "-" + std::to_string(writers) +
                          (kind == WriteKind::kRedisSetPublish ? "-pub" : "");
  Endpoint ep;
  // One more than the writers: the SET + PUBLISH run also opens a subscriber connection.
  if (!StartEndpoint(config, server, tag, writers + 1, &ep, error)) return false;
  Flood flood(ep, kind, NamePrefix(server, "acked"), writers, kAckWindow);
  if (kind == WriteKind::kRedisSetPublish) {
    // Somebody listens to what is published.
    auto sub = std::make_unique<RawConn>(Proto::kResp);
    if (!sub->Connect(ep.port, "", error)) return false;
    sub->Command({"PSUBSCRIBE", NamePrefix(server, "acked") + "*"});
    // Waits for the subscription to be confirmed before the writers start, so PUBLISH has a
    // receiver from the first write on.
    if (!sub->WaitFor([](const Msg& m) { return m.kind == Msg::kOther; }, 5000, error)) return false;
    // The flood owns the subscriber from here on; sub is null afterwards.
    flood.AddReader(std::move(sub));
  }
  if (!flood.Start(error)) return false;
  // Writes acknowledged since Start are subtracted, so the rate covers the window alone and not
  // the writers' start-up.
  const int64_t acked0 = flood.Acked();
  CpuWindow cpu(ep.pid());
  SleepSeconds(config.ackSeconds);
  // Read before flood.Stop(), so writes that finish during the shutdown are not counted. The CPU
  // and the clock are read straight after it to keep the three figures on nearly the same window.
  const int64_t writes = flood.Acked() - acked0;
  const double cpuSeconds = cpu.Seconds();
  const double seconds = static_cast<double>(NowNs() - cpu.t0) / 1e9;
  flood.Stop();
  // One lost writer or refused write voids the measurement: the rate would otherwise be that of
  // fewer writers, or count work the server did not do.
  if (flood.Lost() > 0 || flood.Errors() > 0) {
    *error = std::string(NameOf(server)) + ": " + std::to_string(flood.Lost()) + " writer(s) closed, " +
             std::to_string(flood.Errors()) + " write(s) refused";
    return false;
  }
  out->ran = true;
  out->writesPerSecond = static_cast<double>(writes) / seconds;
  // CPU seconds become microseconds per write: 0.5 s over 100,000 writes is 5 us. A window without
  // writes gives 0 instead of dividing by zero.
  out->cpuUsPerWrite = writes > 0 ? cpuSeconds * 1e6 / static_cast<double>(writes) : 0;
  // The result is already filled in here, but a server that fails to stop still fails the
  // measurement.
  return ep.Stop(error);
}

std::string Writers(int n) { return std::to_string(n) + (n == 1 ? " writer" : " writers"); }

}  // namespace

// Takes the four measurements of a writer count one after another, each on an endpoint of its own.
// The first failure ends the section; rows of earlier writer counts are then already in the table.
bool RunAcked(const Config& config, Table* table, std::string* error) {
  table->Section(
      "11. acknowledged writes/s, N writers with " + std::to_string(kAckWindow) +
      " writes unacknowledged each (every frame read), and the server's CPU per write (/proc/PID/stat)"
      " vs a bare Beast echo answering each frame; redis SET, and SET + PUBLISH (one subscriber)");
  NoteMissingPeers(config, table, false);
  for (int wanted : config.ackWriters) {
    // The count HostClients returns may differ from the wanted one. The floor and redis run with
    // that same count, so a ratio compares equal loads, and the row's label names the wanted count
    // when it differs.
    const int writers = HostClients(config, wanted, 0);
    AckedResult host, floor, set, setPub;
    if (!MeasureAcked(config, Server::kHost, WriteKind::kHostSet, writers, &host, error) ||
        !MeasureAcked(config, Server::kFloor, WriteKind::kFloorEcho, writers, &floor, error) ||
        !MeasureAcked(config, Server::kRedis, WriteKind::kRedisSet, writers, &set, error) ||
        !MeasureAcked(config, Server::kRedis, WriteKind::kRedisSetPublish, writers, &setPub, error))
      return false;
    const std::string n =
        Writers(writers) + (writers != wanted ? " (" + std::to_string(wanted) + " wanted)" : "");
    std::string peers;
    // Testing set alone also covers setPub: both depend on redis being installed, and a failed
    // measurement has returned already. Without redis, peers stays empty.
    if (set.ran)
      peers = "redis SET " + Fmt(set.writesPerSecond, 0) + "/s, SET+PUBLISH " +
              Fmt(setPub.writesPerSecond, 0) + "/s";
    table->Add({"ostrel-sim acknowledged writes/s, " + n, Fmt(host.writesPerSecond, 0),
                Fmt(floor.writesPerSecond, 0), Ratio(host.writesPerSecond, floor.writesPerSecond), peers});
    if (set.ran)
      peers = "redis SET " + Fmt(set.cpuUsPerWrite, 2, "us") + ", SET+PUBLISH " +
              Fmt(setPub.cpuUsPerWrite, 2, "us");
    table->Add({"ostrel-sim server CPU per write, " + n, Fmt(host.cpuUsPerWrite, 2, "us"),
                Fmt(floor.cpuUsPerWrite, 2, "us"), Ratio(host.cpuUsPerWrite, floor.cpuUsPerWrite), peers});
    // Gives redis rows of its own, against the same floor as the host. The pairs hold pointers, so
    // the results are not copied.
    for (auto [what, r] : {std::pair{"redis SET", &set}, std::pair{"redis SET+PUBLISH", &setPub}}) {
      if (!r->ran) continue;
      table->Add({std::string(what) + " writes/s, " + n, Fmt(r->writesPerSecond, 0),
                  Fmt(floor.writesPerSecond, 0), Ratio(r->writesPerSecond, floor.writesPerSecond),
                  "server CPU " + Fmt(r->cpuUsPerWrite, 2, "us") + " per write"});
    }
  }
  return true;
}

namespace {

// Write seq goes to key seq % 100, so at 1 kHz a given key gets a new value every 100 ms.
constexpr int kFanKeys = 100;
// Divides a second into whole nanoseconds (1,000,000 a write), so the writer's schedule has no
// rounding drift.
constexpr int kFanRateHz = 1000;
// How long the subscribers may take to receive the last write once the
// writer has stopped; a server further behind is reported so.
constexpr double kCatchUpSeconds = 1;

// What MeasureFan found for one server. lagUs pools the lags of all subscribers, so the
// percentiles are over deliveries, not over subscribers.
struct FanResult {
  bool ran = false;
  int subscribers = 0;
  std::vector<double> lagUs;
  int64_t writes = 0;
  int64_t deliveries = 0;  // (subscriber, write) pairs received
  double cpuPercent = 0;
  std::string threads;  // the server's busiest threads
  double writeRateHz = 0;
  bool caughtUp = true;
};

// One subscriber's record, kept by its loop thread.
struct FanSink {
  RawConn conn;
  std::vector<double> lagUs;
  int64_t deliveries = 0;
  // Highest sequence number received, -1 before the first. It is atomic because MeasureFan polls
  // it while the loop thread writes; lagUs and deliveries are plain, since they are read only
  // after loop.Stop().
  std::atomic<int64_t> maxSeq{-1};
  explicit FanSink(Proto p) : conn(p) {}
};

// Sends each write's sequence number as its value. A subscriber that receives the number looks up
// the send time in sentAt, so the lag needs no time stamp in the message. As in MeasureAcked, a
// server that is not installed returns true with ran false.
bool MeasureFan(const Config& config, Server server, int subscribers, FanResult* out, std::string* error) {
  out->subscribers = subscribers;
  if (!Installed(config, server)) return true;
  const std::string tag = std::string("fan1k-") + NameOf(server) + "-" + std::to_string(subscribers);
  Endpoint ep;
  if (!StartEndpoint(config, server, tag, subscribers + 1, &ep, error)) return false;
  const std::string prefix = NamePrefix(server, "k1k");

  // The first 200 writes (0.2 s) warm the path up and are left out of the figures. With fanSeconds
  // at 5, total is 5200, of which 5000 count.
  const int warm = kFanRateHz / 5;
  const int64_t total = warm + static_cast<int64_t>(config.fanSeconds * kFanRateHz);
  // One slot per write, sized up front because a vector of atomics cannot grow. The writer stores
  // while the loop threads read; 0 means not sent yet.
  std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(total));
  // Called from the onMessage handlers. A number outside 0..total-1, such as the -1 left by a
  // failed parse, is dropped before it can index sentAt.
  auto record = [&](FanSink* s, int64_t seq, int64_t at) {
    if (seq < 0 || seq >= total) return;
    // A plain load and store suffice, as one loop thread alone writes a given sink. This comes
    // before the warm-up test, so maxSeq follows the warm-up writes too.
    if (seq > s->maxSeq.load(std::memory_order_relaxed)) s->maxSeq.store(seq, std::memory_order_relaxed);
    if (seq < warm) return;
    const int64_t t = sentAt[static_cast<size_t>(seq)].load(std::memory_order_relaxed);
    if (t == 0) return;
    ++s->deliveries;
    s->lagUs.push_back(static_cast<double>(at - t) / 1e3);
  };

  // Held by pointer because the handlers and the loop keep addresses into the sinks, which must
  // not move when the vector grows.
  std::vector<std::unique_ptr<FanSink>> sinks;
  std::string channels;
  for (int i = 0; i < subscribers; ++i) {
    auto s = std::make_unique<FanSink>(ProtoOf(server));
    FanSink* sp = s.get();
    if (!ConnectClient(ep, &s->conn, "sub-" + std::to_string(i), error)) {
      *error = "subscriber " + std::to_string(i) + ": " + *error;
      return false;
    }
    if (server == Server::kFloor) {
      if (!FloorSubscribe(&s->conn, error)) return false;
      // sp is captured by value because the local goes out of scope with each pass. The first byte
      // is the lead character the writer adds; the digits after it are parsed up to the first
      // other character, so "b1234" gives 1234.
      s->conn.onMessage = [&, sp](RawConn&, const Msg& m) {
        if (m.kind != Msg::kText || m.payload.size() < 2) return;
        int64_t seq = -1;
        std::from_chars(m.payload.data() + 1, m.payload.data() + m.payload.size(), seq);
        record(sp, seq, m.at);
      };
    } else if (server == Server::kRedis) {
      int confirmed = 0;
      // SUBSCRIBE with every channel at once; one confirmation each.
      std::vector<std::string> names;
      for (int k = 0; k < kFanKeys; ++k) names.push_back(prefix + std::to_string(k));
      // A redis command is an array of length-prefixed strings. The count is 101: the command's
      // name, whose length is 9, and the 100 channels.
      std::string cmd = "*" + std::to_string(kFanKeys + 1) + "\r\n$9\r\nSUBSCRIBE\r\n";
      for (const auto& n : names) cmd += "$" + std::to_string(n.size()) + "\r\n" + n + "\r\n";
      s->conn.SendRaw(cmd);
      // ++confirmed runs only for kOther messages, so the wait ends on the hundredth confirmation,
      // when no channel is still pending.
      if (!s->conn.WaitFor([&](const Msg& m) { return m.kind == Msg::kOther && ++confirmed == kFanKeys; },
                           5000, error))
        return false;
      s->conn.onMessage = [&, sp](RawConn&, const Msg& m) {
        if (m.kind != Msg::kPublish) return;
        int64_t seq = -1;
        std::from_chars(m.payload.data(), m.payload.data() + m.payload.size(), seq);
        record(sp, seq, m.at);
      };
    } else {
      // A frame may carry several keys, so each number found under the prefix is recorded with the
      // frame's one arrival time.
      s->conn.onMessage = [&, sp](RawConn&, const Msg& m) {
        if (m.kind != Msg::kText) return;
        ForEachNumberUnder(m.payload, prefix, [&](double v) { record(sp, static_cast<int64_t>(v), m.at); });
      };
    }
    sinks.push_back(std::move(s));
  }
  // Connected after the subscribers are set up, so they are listening from the first write.
  RawConn writer(ProtoOf(server));
  if (!ConnectClient(ep, &writer, "writer", error)) return false;

  // Started only once the handlers are set. Being declared after sinks, it is also destroyed
  // before them on an early return.
  RawLoop loop(std::min(4, subscribers));
  for (auto& s : sinks) loop.Add(&s->conn);
  loop.Start();

  // The writer keeps to its schedule: a write every millisecond from t0,
  // sent at once when it is late; what the server sends it is read between.
  std::unique_ptr<CpuWindow> cpu;
  int64_t tMeasure = 0;
  const int64_t t0 = NowNs();
  for (int64_t seq = 0; seq < total; ++seq) {
    // Computed from t0, not from the previous write, so a delay does not shift later writes: write
    // 2500 is due 2.5 s after t0.
    const int64_t due = t0 + seq * (1'000'000'000 / kFanRateHz);
    if (NowNs() < due) {
      // An absolute wake-up time, split into seconds and nanoseconds. NowNs must read the same
      // monotonic clock for this to hold.
      timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    // The CPU window and the rate's clock open together, just before the first counted write.
    if (seq == warm) {
      cpu = std::make_unique<CpuWindow>(ep.pid());
      tMeasure = NowNs();
    }
    const std::string key = prefix + std::to_string(seq % kFanKeys);
    // Stamped before the send, so the lag includes the writer's own time in sending.
    sentAt[static_cast<size_t>(seq)].store(NowNs(), std::memory_order_relaxed);
    switch (server) {
      case Server::kHost:
        writer.SendText(SetMessage(key, "double", std::to_string(seq)));
        break;
      case Server::kFloor:
        writer.SendText(Padded(seq, 'b'));
        break;
      case Server::kRedis:
        writer.Command({"PUBLISH", key, Padded(seq, 0)});
        break;
      default:
        break;
    }
    // Flushing after each write stops writes from being batched, which would add to the lag.
    // Reading then takes in the server's replies so they do not pile up unread.
    writer.Flush();
    writer.ReadAvailable(nullptr);
    if (writer.Closed()) {
      *error = std::string(NameOf(server)) + ": the writer lost its connection";
      return false;
    }
  }
  // A figure below 1000 Hz shows that the writer fell behind its schedule. It can come out
  // slightly above, as the last write is due one period before the window's nominal end.
  out->writeRateHz = static_cast<double>(total - warm) / (static_cast<double>(NowNs() - tMeasure) / 1e9);
  // Read before the catch-up wait, whose quiet time would dilute the share.
  out->cpuPercent = cpu->Percent();
  out->threads = cpu->Threads();
  // Every subscriber ends with the last write (the last value of its key).
  const int64_t catchUp = NowNs() + static_cast<int64_t>(kCatchUpSeconds * 1e9);
  // The deadline is shared, so the whole wait lasts about a second however many subscribers lag. A
  // lost connection ends it early.
  for (auto& s : sinks) {
    while (s->maxSeq.load() < total - 1 && NowNs() < catchUp && loop.Lost() == 0) {
      writer.ReadAvailable(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (s->maxSeq.load() < total - 1) out->caughtUp = false;
  }
  // Must come before the sinks' lags and counts are read, since the loop threads fill them.
  loop.Stop();
  if (loop.Lost() > 0) {
    *error = std::string(NameOf(server)) + " closed " + std::to_string(loop.Lost()) + " subscriber(s)";
    return false;
  }
  out->writes = total - warm;
  for (auto& s : sinks) {
    out->deliveries += s->deliveries;
    out->lagUs.insert(out->lagUs.end(), s->lagUs.begin(), s->lagUs.end());
  }
  out->ran = true;
  return ep.Stop(error);
}

// Adds three rows for one result. The floor and ratio columns stay blank when r is the floor
// itself, recognised by its address, or when no floor was measured.
void AddFanRows(Table* table, const std::string& who, const FanResult& r, const FanResult& floor,
                bool target) {
  if (!r.ran) return;
  const Summary s = Summarize(r.lagUs);
  const Summary f = Summarize(floor.lagUs);
  const bool bare = &r == &floor || !floor.ran;
  const std::string n = std::to_string(r.subscribers) + " subscribers";
  // Deliveries over writes times subscribers: 49,000 for 5000 writes and 10 subscribers is 98.0 %.
  // It can be below 100 % with caughtUp true, which looks at the highest number received and not
  // at gaps.
  const double share = static_cast<double>(r.deliveries) /
                       static_cast<double>(std::max<int64_t>(1, r.writes)) /
                       static_cast<double>(std::max(1, r.subscribers));
  table->Add(
      {who + " lag p50, " + n, Fmt(s.p50 / 1e3, 3, "ms"), bare ? "" : Fmt(f.p50 / 1e3, 3, "ms"),
       bare ? "" : Ratio(s.p50, f.p50),
       "writes at " + Fmt(r.writeRateHz, 0, "Hz") + "; " + Fmt(100 * share, 1, "%") +
           " of the values delivered" +
           (r.caughtUp ? ""
                       : "; NOT all caught up " + Fmt(kCatchUpSeconds, 0, "s") + " after the last write")});
  // Lags are kept in microseconds and printed in milliseconds. Without a target, the last column
  // shows the maximum instead.
  table->Add({who + " lag p99, " + n, Fmt(s.p99 / 1e3, 3, "ms"), bare ? "" : Fmt(f.p99 / 1e3, 3, "ms"),
              bare ? "" : Ratio(s.p99, f.p99), target ? "<= 20 ms" : "max " + Fmt(s.max / 1e3, 3, "ms")});
  table->Add({who + " server CPU, " + n, Fmt(r.cpuPercent, 1, "% core"),
              bare ? "" : Fmt(floor.cpuPercent, 1, "% core"),
              bare ? "" : Ratio(r.cpuPercent, floor.cpuPercent),
              std::string(target ? "<= 50 % of a core; " : "") + "threads " + r.threads});
}

}  // namespace

bool RunFan1k(const Config& config, Table* table, std::string* error) {
  table->Section(
      "12. fan-out at 1 kHz: one writer, a write every ms cycling over " + std::to_string(kFanKeys) +
      " keys, N subscribers; lag from the write to each subscriber receiving it (end to end) and server"
      " CPU vs a bare Beast broadcast (one frame per write to each) and redis PUBLISH (" +
      std::to_string(kFanKeys) + " channels, each subscriber on all)");
  NoteMissingPeers(config, table, false);
  for (int wanted : config.fanSubscribers) {
    const int subscribers = HostClients(config, wanted, 1);
    FanResult host, floor, redis, redisWanted;
    if (!MeasureFan(config, Server::kHost, subscribers, &host, error) ||
        !MeasureFan(config, Server::kFloor, subscribers, &floor, error) ||
        !MeasureFan(config, Server::kRedis, subscribers, &redis, error))
      return false;
    // When the host's count differs from the wanted one, redis is measured again at the wanted
    // count. Otherwise redisWanted.ran stays false and its rows are skipped below.
    if (subscribers != wanted && !MeasureFan(config, Server::kRedis, wanted, &redisWanted, error))
      return false;
    if (subscribers != wanted)
      table->Note("ran " + std::to_string(subscribers) + " subscribers, not " + std::to_string(wanted) +
                  ": the host serves " + std::to_string(kHostDefaultConnections) +
                  " connections and has no --max-connections yet");
    // Tests the wanted count, so the targets are printed for the 500 row even if fewer subscribers
    // ran.
    AddFanRows(table, "ostrel-sim", host, floor, wanted == 500);
    AddFanRows(table, "bare Beast broadcast", floor, floor, false);
    AddFanRows(table, "redis PUBLISH", redis, floor, false);
    // Passed as its own floor because the floor was not measured at this count, which leaves the
    // comparison columns blank.
    if (redisWanted.ran) AddFanRows(table, "redis PUBLISH", redisWanted, redisWanted, false);
  }
  return true;
}

}  // namespace bench
