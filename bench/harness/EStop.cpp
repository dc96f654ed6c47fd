// EStop.cpp: emergency-stop latency as the operator sees it. Client A writes
// estop? true; client B, connected on its own, stamps the first frame whose
// robot view shows the robot stopped (A stamps the same view too: the console
// that pressed the button watches it). Idle, then beside clients that write
// enabled? true as fast as the server acknowledges them, with a third
// client's ping round trip measured during the load.
//
// The host publishes the robot's view of one instant in one write, so
// enabled false and estop true arrive together; whichever of the two a
// frame holds first ends the measurement (both CLOCK_MONOTONIC, one machine).
#include <random>
#include <string_view>

#include "Clock.h"
#include "Common.h"
#include "Frames.h"

namespace bench {

namespace {

constexpr const char* kEnabled = control::kEnabled.key;
constexpr const char* kEStop = control::kEStop.key;
constexpr const char* kViewEnabled = "/ostrel/driver_station/enabled";
constexpr const char* kViewEStop = "/ostrel/driver_station/estop";
// Unacknowledged sets each spammer keeps in flight: enough to keep the server
// busy with it at all times, few enough that its answers never pile up.
constexpr int64_t kSpamWindow = 8;
// Between the robot showing enabled and the e-stop: spreads the e-stops over
// the tick period and over the spammers' traffic.
constexpr int kMaxGapUs = 10000;
// How long any one step may take before the round counts as failed; far
// longer under a --sim-wrapper such as valgrind.
constexpr int64_t kWaitNs = 5'000'000'000;
constexpr int64_t kWrappedWaitNs = 120'000'000'000;
constexpr auto kPingGap = std::chrono::milliseconds(2);

template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadlineNs,
               Pred pred) {
  while (!pred()) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return false;
    cv.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(left, 50'000'000)));
  }
  return true;
}

// A client whose own thread reads every frame, keeping the robot's view as
// this client last received it; once armed, it stamps the first frame that
// shows the robot stopped. Client B is one; client A one that also writes.
class ViewClient {
 public:
  explicit ViewClient(int64_t waitNs) : m_waitNs(waitNs) {}
  virtual ~ViewClient() { Join(); }

  bool Connect(uint16_t port, std::string* error) {
    std::string snapshot;
    if (!ConnectZelto(&m_client, port, &snapshot, error)) return false;
    Apply(snapshot, NowNs());
    m_thread = std::thread([this] {
      std::string frame;
      while (m_client.Receive(&frame)) {
        const int64_t at = NowNs();
        Apply(frame, at);
        OnFrame(frame, at);
        m_frames.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(static_cast<int64_t>(frame.size()), std::memory_order_relaxed);
      }
      std::lock_guard lock(m_mutex);
      m_lost = true;
      m_cv.notify_all();
    });
    return true;
  }

  bool WaitEnabled() {
    std::unique_lock lock(m_mutex);
    return WaitUntil(m_cv, lock, Deadline(), [&] { return m_lost || (m_enabled && !m_estop); }) && !m_lost;
  }

  void Arm() {
    std::lock_guard lock(m_mutex);
    m_armed = true;
    m_stop = Stop{};
  }

  struct Stop {
    int64_t at = 0;             // 0 until a frame after Arm showed the stop
    bool enabledFalse = false;  // the frame held enabled false
    bool estopTrue = false;     // the frame held estop true
  };
  bool WaitStopped(Stop* out) {
    std::unique_lock lock(m_mutex);
    if (!WaitUntil(m_cv, lock, Deadline(), [&] { return m_lost || m_stop.at != 0; }) || m_stop.at == 0)
      return false;
    *out = m_stop;
    return true;
  }

  // Frames and bytes read so far: the update traffic every client swallows.
  int64_t Frames() const { return m_frames.load(std::memory_order_relaxed); }
  int64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }

  void Abort() { m_client.Abort(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 protected:
  // Every frame after the snapshot, on the reading thread, after the view.
  virtual void OnFrame(const std::string&, int64_t) {}

  int64_t Deadline() const { return NowNs() + m_waitNs; }

  const int64_t m_waitNs;
  WsClient m_client;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_lost = false;  // guarded by m_mutex

 private:
  void Apply(const std::string& frame, int64_t at) {
    const auto enabled = FindValue(frame, kViewEnabled);
    const auto estop = FindValue(frame, kViewEStop);
    if (!enabled && !estop) return;
    std::lock_guard lock(m_mutex);
    if (enabled) m_enabled = *enabled == "true";
    if (estop) m_estop = *estop == "true";
    const bool enabledFalse = enabled && *enabled == "false";
    const bool estopTrue = estop && *estop == "true";
    if (m_armed && (enabledFalse || estopTrue)) {
      m_armed = false;
      m_stop = Stop{at, enabledFalse, estopTrue};
    }
    m_cv.notify_all();
  }

  std::thread m_thread;
  std::atomic<int64_t> m_frames{0}, m_bytes{0};
  // Guarded by m_mutex.
  bool m_enabled = false, m_estop = false, m_armed = false;
  Stop m_stop;
};

// Client A: sends sets with ids from the measuring thread while its reading
// thread notes the acks, which come in the order of their sets.
class AckedWriter : public ViewClient {
 public:
  using ViewClient::ViewClient;
  ~AckedWriter() override { Join(); }  // before the members OnFrame uses go

  // Sends one boolean set and returns its id (0 when the send failed);
  // *sentAt is stamped just before the send.
  int64_t Send(const char* key, bool value, int64_t* sentAt = nullptr) {
    const int64_t id = ++m_nextId;
    const std::string message = SetMessage(key, "boolean", value ? "true" : "false", id);
    const int64_t t = NowNs();
    if (!m_client.Send(message)) return 0;
    if (sentAt) *sentAt = t;
    return id;
  }

  // Waits for the ack of set `id`; *ackAt is when it was read.
  bool WaitAck(int64_t id, std::string* error, int64_t* ackAt = nullptr) {
    std::unique_lock lock(m_mutex);
    const bool got =
        WaitUntil(m_cv, lock, Deadline(), [&] { return m_lost || !m_error.empty() || m_lastAck >= id; });
    if (!m_error.empty()) {
      *error = "the server refused a write: " + m_error;
      return false;
    }
    if (!got || m_lastAck < id) {
      *error = m_lost ? "client A lost its connection" : "no ack for set " + std::to_string(id) + " in time";
      return false;
    }
    if (ackAt) *ackAt = m_lastAckAt;
    return true;
  }

  bool SetAndWait(const char* key, bool value, std::string* error) {
    const int64_t id = Send(key, value);
    if (id == 0) {
      *error = "client A: send failed";
      return false;
    }
    return WaitAck(id, error);
  }

 private:
  void OnFrame(const std::string& frame, int64_t at) override {
    const std::string_view type = TypeOf(frame);
    if (type != "ack" && type != "error") return;
    std::lock_guard lock(m_mutex);
    if (type == "error") {
      if (m_error.empty()) m_error = frame.substr(0, 300);
    } else if (auto id = IdOf(frame)) {
      m_lastAck = *id;
      m_lastAckAt = at;
    }
    m_cv.notify_all();
  }

  int64_t m_nextId = 0;  // measuring thread only
  // Guarded by m_mutex.
  int64_t m_lastAck = 0;
  int64_t m_lastAckAt = 0;
  std::string m_error;
};

// One client writing enabled? true as fast as the server takes it: sets with
// ids, at most kSpamWindow unacknowledged, every frame read so the server
// never takes it for a client that does not read. One thread, which sends
// while the window has room and otherwise reads.
struct Spammer {
  WsClient client;
  std::thread thread;
  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> errors{0};
  std::atomic<bool> lost{false};  // the connection ended before it was asked to stop

  void Run(const std::atomic<bool>& stop) {
    int64_t next = 0, acks = 0;
    std::string frame;
    while (!stop.load(std::memory_order_relaxed)) {
      while (next - acks < kSpamWindow) {
        if (!client.Send(SetMessage(kEnabled, "boolean", "true", ++next))) return Lost(stop);
      }
      if (!client.Receive(&frame)) return Lost(stop);
      const std::string_view type = TypeOf(frame);
      if (type == "ack") {
        ++acks;
        acked.store(acks, std::memory_order_relaxed);
      } else if (type == "error") {
        // A refused set gets an error and, having an id, its ack too.
        errors.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  void Lost(const std::atomic<bool>& stop) {
    if (!stop.load()) lost.store(true);
  }
};

int64_t TotalAcked(const std::vector<std::unique_ptr<Spammer>>& spammers) {
  int64_t sum = 0;
  for (const auto& s : spammers) sum += s->acked.load(std::memory_order_relaxed);
  return sum;
}

// The third client: protocol ping, awaited pong, a short pause, again.
struct Pinger {
  WsClient client;
  std::thread thread;
  std::vector<double> roundTripMs;  // owned by the thread until it is joined
  std::atomic<bool> lost{false};

  void Run(const std::atomic<bool>& stop) {
    std::string frame;
    for (int64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
      const std::string ping = R"({"type":"ping","id":)" + std::to_string(id) + "}";
      const int64_t t0 = NowNs();
      if (!client.Send(ping)) return Lost(stop);
      for (;;) {
        if (!client.Receive(&frame)) return Lost(stop);
        if (TypeOf(frame) == "pong" && IdOf(frame) == id) break;
      }
      roundTripMs.push_back(static_cast<double>(NowNs() - t0) / 1e6);
      std::this_thread::sleep_for(kPingGap);
    }
  }
  void Lost(const std::atomic<bool>& stop) {
    if (!stop.load()) lost.store(true);
  }
};

struct LoadResult {
  int spammers = 0;
  std::vector<double> latencyMs;  // e-stop write -> client B sees the robot stopped
  std::vector<double> ackMs;      // e-stop write -> its ack at client A
  std::vector<double> writerMs;   // e-stop write -> client A itself sees the robot stopped
  std::vector<double> pingMs;
  double spamAcksPerSecond = 0;
  int64_t spamAcks = 0;
  int64_t spamErrors = 0;
  double watcherFramesPerSecond = 0;  // what client B read during the rounds
  double watcherKiBPerSecond = 0;
  int bothInFirstFrame = 0;  // rounds whose first stopped frame held enabled false and estop true
};

bool MeasureLoad(const Config& config, int spammerCount, LoadResult* out, std::string* error) {
  out->spammers = spammerCount;
  Sim sim;
  if (!StartSim(config, "", "estop-" + std::to_string(spammerCount), &sim, error)) return false;

  const int64_t waitNs = config.simWrapper.empty() ? kWaitNs : kWrappedWaitNs;
  ViewClient watcher(waitNs);
  AckedWriter writer(waitNs);
  Pinger pinger;
  std::vector<std::unique_ptr<Spammer>> spammers;
  std::atomic<bool> stop{false};
  auto abortAll = [&] {
    stop.store(true);
    watcher.Abort();
    writer.Abort();
    pinger.client.Abort();
    for (auto& s : spammers) s->client.Abort();
  };
  // Declared after the clients: runs first on the way out, so no thread is
  // left blocked on a socket when they are destroyed.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    abortAll();
    watcher.Join();
    writer.Join();
    if (pinger.thread.joinable()) pinger.thread.join();
    for (auto& s : spammers)
      if (s->thread.joinable()) s->thread.join();
  }};
  Watchdog watchdog(config.simWrapper.empty() ? 120 : 1800, abortAll);

  if (!watcher.Connect(sim.port, error) || !writer.Connect(sim.port, error)) return false;
  for (int i = 0; i < spammerCount; ++i) {
    spammers.push_back(std::make_unique<Spammer>());
    if (!ConnectZelto(&spammers.back()->client, sim.port, nullptr, error)) return false;
  }
  if (!ConnectZelto(&pinger.client, sim.port, nullptr, error)) return false;
  for (auto& s : spammers) s->thread = std::thread([p = s.get(), &stop] { p->Run(stop); });
  // The load is on once every spammer has had a full window acknowledged.
  const int64_t rampDeadline = NowNs() + 2 * waitNs;
  for (;;) {
    bool all = true;
    for (const auto& s : spammers) all = all && s->acked.load() >= kSpamWindow;
    if (all) break;
    if (NowNs() > rampDeadline || watchdog.Expired()) {
      *error = "the spammers' first writes were not all acknowledged in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pinger.thread = std::thread([&] { pinger.Run(stop); });

  std::mt19937 random(12345 + static_cast<unsigned>(spammerCount));
  std::uniform_int_distribution<int> gapUs(0, kMaxGapUs);
  const int warm = config.smoke ? 1 : 3;
  int64_t t0 = 0, acked0 = 0, frames0 = 0, bytes0 = 0;
  for (int round = 0; round < warm + config.estopRounds; ++round) {
    const std::string where =
        " (round " + std::to_string(round) + ", " + std::to_string(spammerCount) + " spammers)";
    if (!writer.SetAndWait(kEStop, false, error) || !writer.SetAndWait(kEnabled, true, error)) {
      *error += where;
      return false;
    }
    if (!watcher.WaitEnabled()) {
      *error = "client B never saw the robot enabled" + where;
      return false;
    }
    if (round == warm) {
      t0 = NowNs();
      acked0 = TotalAcked(spammers);
      frames0 = watcher.Frames();
      bytes0 = watcher.Bytes();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));

    watcher.Arm();
    writer.Arm();
    int64_t sentAt = 0;
    const int64_t id = writer.Send(kEStop, true, &sentAt);
    if (id == 0) {
      *error = "client A: the e-stop was not sent" + where;
      return false;
    }
    ViewClient::Stop stopped;
    if (!watcher.WaitStopped(&stopped)) {
      *error = "client B did not see the robot stopped in time after the e-stop" + where;
      return false;
    }
    int64_t ackAt = 0;
    if (!writer.WaitAck(id, error, &ackAt)) {
      *error += where;
      return false;
    }
    ViewClient::Stop own;
    if (!writer.WaitStopped(&own)) {
      *error = "client A did not see the robot stopped in time after its e-stop" + where;
      return false;
    }
    if (round >= warm) {
      out->latencyMs.push_back(static_cast<double>(stopped.at - sentAt) / 1e6);
      out->writerMs.push_back(static_cast<double>(own.at - sentAt) / 1e6);
      out->ackMs.push_back(static_cast<double>(ackAt - sentAt) / 1e6);
      if (stopped.enabledFalse && stopped.estopTrue) ++out->bothInFirstFrame;
    }
    if (!writer.SetAndWait(kEStop, false, error)) {
      *error += where;
      return false;
    }
  }
  const int64_t t1 = NowNs();
  out->spamAcks = TotalAcked(spammers) - acked0;
  const double seconds = static_cast<double>(t1 - t0) / 1e9;
  out->spamAcksPerSecond = static_cast<double>(out->spamAcks) / seconds;
  out->watcherFramesPerSecond = static_cast<double>(watcher.Frames() - frames0) / seconds;
  out->watcherKiBPerSecond = static_cast<double>(watcher.Bytes() - bytes0) / 1024 / seconds;

  // Every client is still connected here, or the server dropped one: that is
  // part of the result, not noise.
  std::string lostWho;
  for (size_t i = 0; i < spammers.size(); ++i) {
    if (spammers[i]->lost.load()) lostWho += " spammer " + std::to_string(i);
    out->spamErrors += spammers[i]->errors.load();
  }
  if (pinger.lost.load()) lostWho += " pinger";
  cleanup.fn();
  cleanup.fn = [] {};
  out->pingMs = std::move(pinger.roundTripMs);
  if (!lostWho.empty()) {
    *error = "the server dropped:" + lostWho + "; see " + config.work + "/estop-" +
             std::to_string(spammerCount) + ".stderr";
    return false;
  }
  if (out->pingMs.empty()) {
    *error = "the pinger got no pong back";
    return false;
  }
  if (!sim.process.Stop()) {
    *error = "e-stop: ostrel-sim did not stop cleanly";
    return false;
  }
  return true;
}

std::string Load(int spammers) {
  if (spammers == 0) return "idle";
  return std::to_string(spammers) + (spammers == 1 ? " spammer" : " spammers");
}

}  // namespace

bool RunEStop(const Config& config, Table* table, std::string* error) {
  std::vector<LoadResult> results;
  for (int spammers : config.estopSpammers) {
    LoadResult r;
    if (!MeasureLoad(config, spammers, &r, error)) return false;
    results.push_back(std::move(r));
  }
  table->Section(
      "8. e-stop: client A writes estop? true -> client B receives the robot's view stopped"
      " (CLOCK_MONOTONIC), idle and beside N clients writing enabled? true (window " +
      std::to_string(kSpamWindow) + " unacknowledged each) vs idle");
  const LoadResult* idle = nullptr;
  for (const LoadResult& r : results)
    if (r.spammers == 0) idle = &r;
  const Summary fLat = idle ? Summarize(idle->latencyMs) : Summary{};
  const Summary fPing = idle ? Summarize(idle->pingMs) : Summary{};
  const Summary fOwn = idle ? Summarize(idle->writerMs) : Summary{};
  for (const LoadResult& r : results) {
    const Summary lat = Summarize(r.latencyMs);
    const Summary ping = Summarize(r.pingMs);
    const Summary ack = Summarize(r.ackMs);
    const Summary own = Summarize(r.writerMs);
    const bool isFloor = &r == idle;
    const std::string n = Load(r.spammers) + (isFloor ? " (the floor)" : "");
    // The idle rows are the floor themselves: no floor or ratio beside them.
    auto row = [&](const std::string& what, double value, double floor, std::string target) {
      const bool bare = isFloor || idle == nullptr;
      table->Add({what, Fmt(value, 3, "ms"), bare ? "" : Fmt(floor, 3, "ms"), bare ? "" : Ratio(value, floor),
                  std::move(target)});
    };
    const std::string p99Target = r.spammers == 0 ? "<= 5 ms" : r.spammers == 20 ? "<= 20 ms" : "";
    row("e-stop -> view stopped, " + n + " p50", lat.p50, fLat.p50, "");
    row("e-stop -> view stopped, " + n + " p99", lat.p99, fLat.p99, p99Target);
    row("e-stop -> view stopped, " + n + " max", lat.max, fLat.max, "n=" + std::to_string(lat.n));
    row("e-stop -> view stopped at client A (the writer), " + n + " p99", own.p99, fOwn.p99,
        "p50 " + Fmt(own.p50, 3, "ms") + "; its ack p50 " + Fmt(ack.p50, 3, "ms") + ", p99 " +
            Fmt(ack.p99, 3, "ms"));
    if (r.spammers > 0)
      table->Add({"spammers' acknowledged writes/s, " + n, Fmt(r.spamAcksPerSecond, 0), "", "",
                  std::to_string(r.spamAcks) + " acks" +
                      (r.spamErrors ? ", " + std::to_string(r.spamErrors) + " errors" : std::string())});
    row("ping round trip (third client), " + n + " p99", ping.p99, fPing.p99,
        "p50 " + Fmt(ping.p50, 3, "ms") + ", max " + Fmt(ping.max, 3, "ms") +
            ", n=" + std::to_string(ping.n));
    table->Note(Load(r.spammers) +
                ": client B's first stopped frame held enabled false and estop true together in " +
                std::to_string(r.bothInFirstFrame) + " of " + std::to_string(r.latencyMs.size()) +
                " rounds; client B read " + Fmt(r.watcherFramesPerSecond, 0) + " frames/s, " +
                Fmt(r.watcherKiBPerSecond, 0) + " KiB/s");
  }
  return true;
}

}  // namespace bench
