// EndToEnd.cpp: starting the servers the end-to-end sections compare, and
// the clients that write as fast as they are acknowledged.
#include "EndToEnd.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Clock.h"
#include "Frames.h"

namespace bench {

const char* NameOf(Server server) {
  switch (server) {
    case Server::kHost:
      return "ostrel-sim";
    case Server::kFloor:
      return "bare Beast";
    case Server::kMosquitto:
      return "mosquitto";
    case Server::kRedis:
      return "redis-server";
  }
  return "?";
}

Proto ProtoOf(Server server) {
  switch (server) {
    case Server::kHost:
    case Server::kFloor:
      return Proto::kWs;
    case Server::kMosquitto:
      return Proto::kMqtt;
    case Server::kRedis:
      return Proto::kResp;
  }
  return Proto::kWs;
}

// The floor has no keys or topics, so its prefix is empty. Flood::Start appends each flooder's
// index: for Redis and `what` = "set", flooder 3 writes "bench:set:3".
std::string NamePrefix(Server server, const std::string& what) {
  switch (server) {
    case Server::kHost:
      return "/bench/" + what + "/";
    case Server::kMosquitto:
      return "bench/" + what + "/";
    case Server::kRedis:
      return "bench:" + what + ":";
    case Server::kFloor:
      return "";
  }
  return "";
}

// Asks the binary once and keeps the answer in `known`: -1 not asked yet, 0 no, 1 yes. The first
// call decides for the whole process, so a later call with another config.sim gets the same
// answer.
bool HostHasMaxConnections(const Config& config) {
  static int known = -1;
  if (known < 0) {
    // Set before popen, so a failure to run the command counts as "no option" and is not tried
    // again.
    known = 0;
    const std::string command = "'" + config.sim + "' --help 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      std::string help;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) help.append(buf, n);
      ::pclose(p);
      known = help.find("--max-connections") != std::string::npos ? 1 : 0;
    }
  }
  return known == 1;
}

// With the default limit of 64, wanted = 100 and others = 2 give 62. `others` must stay below 64
// for any client to be left.
int HostClients(const Config& config, int wanted, int others) {
  if (HostHasMaxConnections(config)) return wanted;
  return std::min(wanted, kHostDefaultConnections - others);
}

bool Installed(const Config& config, Server server) {
  if (server == Server::kMosquitto) return !config.mosquitto.empty();
  if (server == Server::kRedis) return !config.redis.empty();
  return true;
}

void NoteMissingPeers(const Config& config, Table* table, bool mosquitto) {
  if (mosquitto && config.mosquitto.empty())
    table->Note("mosquitto: not installed (scripts/install-deps.sh bench); its rows are skipped");
  if (config.redis.empty())
    table->Note("redis-server: not installed (scripts/install-deps.sh bench); its rows are skipped");
}

namespace {

// Waits until a fresh client of the peer gets an answer.
bool WaitReady(Endpoint* ep, const std::string& log, std::string* error) {
  // Ten seconds in nanoseconds. The deadline is checked only between attempts, so a last PING wait
  // may run up to a second past it.
  const int64_t deadline = NowNs() + 10'000'000'000;
  std::string last;
  while (NowNs() < deadline) {
    // Each attempt uses a new connection, so one that was refused or left half way through its
    // handshake is never reused.
    RawConn probe(ProtoOf(ep->server));
    if (ep->server == Server::kMosquitto) {
      if (probe.Connect(ep->port, "", &last) && probe.MqttConnect("bench-ready", &last)) return true;
    } else if (probe.Connect(ep->port, "", &last)) {
      // Only a PONG reply ends the wait: a Redis that accepts TCP but answers with an error is not
      // ready yet.
      probe.Command({"PING"});
      if (probe.WaitFor([](const Msg& m) { return m.kind == Msg::kReply && m.payload == "PONG"; }, 1000,
                        &last))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = std::string(NameOf(ep->server)) + " did not answer (" + last + "); see " + log;
  return false;
}

}  // namespace

// Only the two peers are probed with WaitReady here; the host and the floor rely on their own
// start functions. A peer that was spawned but never answered is still held by ep->sim when this
// returns false, so the caller can stop it.
bool StartEndpoint(const Config& config, Server server, const std::string& tag, int connections, Endpoint* ep,
                   std::string* error) {
  ep->server = server;
  const std::string log = config.work + "/" + tag + ".stderr";
  switch (server) {
    case Server::kHost: {
      std::vector<std::string> extra;
      // Eight connections are kept spare beside the announced ones. 56 makes 64 and fits the
      // default limit; 57 makes 65 and passes "--max-connections 65". A host without the option
      // keeps its limit, which callers respect through HostClients.
      if (HostHasMaxConnections(config) && connections + 8 > kHostDefaultConnections)
        extra = {"--max-connections", std::to_string(connections + 8)};
      if (!StartSim(config, "", tag, &ep->sim, error, extra)) return false;
      ep->port = ep->sim.port;
      return true;
    }
    case Server::kFloor:
      return StartFloorProcess(config, tag, &ep->sim.process, &ep->port, error);
    case Server::kMosquitto: {
      if (config.mosquitto.empty()) {
        *error = "mosquitto: not installed";
        return false;
      }
      ep->port = PickFreePort();
      const std::string conf = config.work + "/" + tag + ".conf";
      {
        // The inner scope closes the stream before the spawn, so mosquitto finds the whole
        // configuration on disk.
        std::ofstream out(conf);
        out << "listener " << ep->port << " 127.0.0.1\n"
            << "allow_anonymous true\n"
            << "persistence false\n"
            << "set_tcp_nodelay true\n"
            << "log_dest stderr\n"
            << "log_type error\n"
            << "log_type warning\n";
      }
      if (!ep->sim.process.Spawn({config.mosquitto, "-c", conf}, {}, log, error)) return false;
      return WaitReady(ep, log, error);
    }
    case Server::kRedis: {
      if (config.redis.empty()) {
        *error = "redis-server: not installed";
        return false;
      }
      ep->port = PickFreePort();
      // Its own folder in the scratch folder: nothing is saved, but the
      // server wants a working directory.
      const std::string dir = config.work + "/" + tag + ".redis";
      std::filesystem::create_directories(dir);
      // "--daemonize no" keeps the server in the spawned process itself. If it forked away, pid()
      // would name a parent that has exited, and neither Stop nor the CPU readings would reach the
      // server.
      if (!ep->sim.process.Spawn({config.redis, "--port", std::to_string(ep->port), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", dir, "--logfile",
                                  dir + "/redis.log", "--daemonize", "no", "--maxclients", "4000"},
                                 {}, log, error))
        return false;
      return WaitReady(ep, dir + "/redis.log", error);
    }
  }
  return false;
}

// Nothing running counts as stopped, so a second call does no harm. The exit status matters only
// for the host; for the others it is dropped.
bool Endpoint::Stop(std::string* error) {
  if (!sim.process.running()) return true;
  const bool clean = sim.process.Stop();
  if (server == Server::kHost && !clean) {
    *error = "ostrel-sim did not stop cleanly";
    return false;
  }
  return true;
}

bool ConnectClient(const Endpoint& ep, RawConn* conn, const std::string& name, std::string* error,
                   std::string* snapshot, bool console) {
  switch (ep.server) {
    case Server::kHost:
      if (!conn->Connect(ep.port, "/zelto", error)) return false;
      conn->SendText(console ? R"({"type":"hello","version":1,"name":"drivora-bench","console":true})"
                             : R"({"type":"hello","version":1,"name":"drivora-bench"})");
      // The first text frame ends the wait and is copied as the snapshot, whatever its type;
      // frames of other kinds are passed over.
      if (!conn->WaitFor(
              [&](const Msg& m) {
                if (m.kind != Msg::kText) return false;
                if (snapshot) snapshot->assign(m.payload);
                return true;
              },
              10000, error)) {
        *error = name + ": no snapshot: " + *error;
        return false;
      }
      return true;
    case Server::kFloor:
      return conn->Connect(ep.port, "/", error);
    case Server::kMosquitto:
      // MQTT allows one connection per client id and the broker drops the older one, so `name`
      // must differ among clients connected at the same time.
      return conn->Connect(ep.port, "", error) && conn->MqttConnect("bench-" + name, error);
    case Server::kRedis:
      return conn->Connect(ep.port, "", error);
  }
  return false;
}

bool FloorSubscribe(RawConn* conn, std::string* error) {
  // 's' subscribes; the echo of the next frame shows it was taken.
  conn->SendText("s");
  conn->SendText("x");
  return conn->WaitFor([](const Msg& m) { return m.kind == Msg::kText; }, 5000, error);
}

Flooder::Flooder(WriteKind kind, std::string name, int window, const std::atomic<bool>* stop)
    : m_kind(kind),
      m_name(std::move(name)),
      m_window(window),
      m_stop(stop),
      m_conn(kind == WriteKind::kHostSet || kind == WriteKind::kFloorEcho ? Proto::kWs
             : kind == WriteKind::kMqttQos1                               ? Proto::kMqtt
                                                                          : Proto::kResp) {
  // The callback holds `this`, so a Flooder must stay at one address; Flood keeps each in a
  // unique_ptr.
  m_conn.onMessage = [this](RawConn&, const Msg& m) { OnMessage(m); };
}

void Flooder::Start() {
  // Fills the window. From then on OnMessage sends one write per acknowledged write, which keeps
  // the number in flight at m_window.
  for (int i = 0; i < m_window; ++i) SendOne();
}

void Flooder::SendOne() {
  const int64_t seq = ++m_sent;
  switch (m_kind) {
    case WriteKind::kHostSet:
      m_conn.SendText(SetMessage(m_name, "double", std::to_string(seq), seq));
      break;
    case WriteKind::kFloorEcho:
      m_conn.SendText(Padded(seq, 'e'));
      break;
    case WriteKind::kMqttQos1:
      // MQTT packet ids are 16 bits and may not be 0, so they run from 1 to 65535: seq 1 gives 2,
      // 65534 gives 65535, 65535 gives 1. The window must stay below 65535 or two writes in flight
      // would share an id.
      m_conn.Publish(m_name, Padded(seq, 0), 1, static_cast<uint16_t>(seq % 65535 + 1));
      break;
    case WriteKind::kRedisPublish:
      m_conn.Command({"PUBLISH", m_name, Padded(seq, 0)});
      break;
    case WriteKind::kRedisSet:
      m_conn.Command({"SET", m_name, std::to_string(seq)});
      break;
    case WriteKind::kRedisSetPublish:
      m_scratch = std::to_string(seq);
      m_conn.Command({"SET", m_name, m_scratch});
      m_conn.Command({"PUBLISH", m_name, m_scratch});
      break;
  }
}

void Flooder::OnMessage(const Msg& m) {
  bool reply = false;
  switch (m_kind) {
    case WriteKind::kHostSet:
      if (m.kind == Msg::kText) {
        const std::string_view type = TypeOf(m.payload);
        // A refused set gets an error and, having an id, its ack too.
        if (type == "error") m_errors.fetch_add(1, std::memory_order_relaxed);
        // Only the ack completes a write. If the error counted as well, one refused set would
        // trigger two new writes and the window would grow.
        reply = type == "ack";
      }
      break;
    case WriteKind::kFloorEcho:
      reply = m.kind == Msg::kText;
      break;
    case WriteKind::kMqttQos1:
      reply = m.kind == Msg::kReply;
      break;
    default:
      // In Redis an error takes the place of the normal reply. It must count as one, or each
      // refusal would shrink the window for good.
      if (m.kind == Msg::kError) m_errors.fetch_add(1, std::memory_order_relaxed);
      reply = m.kind == Msg::kReply || m.kind == Msg::kError;
      break;
  }
  if (!reply) return;
  // SET and PUBLISH are answered separately: reply 1 gives 1 % 2 = 1 and returns, reply 2
  // completes the first write.
  const int perWrite = m_kind == WriteKind::kRedisSetPublish ? 2 : 1;
  if (++m_replies % perWrite != 0) return;
  m_acked.fetch_add(1, std::memory_order_relaxed);
  // Checked after counting, so acknowledgements that arrive after the stop are still counted but
  // bring no new write.
  if (!m_stop->load(std::memory_order_relaxed)) SendOne();
}

// Keeps a reference to `ep`, so the endpoint must still exist when Start runs.
Flood::Flood(const Endpoint& ep, WriteKind kind, const std::string& namePrefix, int count, int window)
    : m_ep(ep), m_kind(kind), m_prefix(namePrefix), m_count(count), m_window(window) {}

Flood::~Flood() { Stop(); }

// Call before Start, which is the only place that hands the readers to the loop.
void Flood::AddReader(std::unique_ptr<RawConn> conn) { m_readers.push_back(std::move(conn)); }

// Connects every client before the first write, so early flooders do not load the server while
// later ones connect. When a first window fails, the loop keeps running until Stop or the
// destructor.
bool Flood::Start(std::string* error) {
  for (int i = 0; i < m_count; ++i) {
    auto f = std::make_unique<Flooder>(m_kind, m_prefix + std::to_string(i), m_window, &m_stop);
    if (!ConnectClient(m_ep, &f->conn(), "flooder-" + std::to_string(i), error)) {
      *error = "flooder " + std::to_string(i) + ": " + *error;
      return false;
    }
    m_flooders.push_back(std::move(f));
  }
  // No loop is made for an empty group; Lost and Stop allow for the null m_loop.
  if (m_flooders.empty() && m_readers.empty()) return true;
  m_loop =
      std::make_unique<RawLoop>(std::min<int>(4, static_cast<int>(m_flooders.size() + m_readers.size())));
  for (auto& f : m_flooders) {
    // The first window goes out before the loop can deliver replies: m_sent is a plain integer,
    // and SendOne must not run on two threads at once.
    f->Start();
    m_loop->Add(&f->conn());
  }
  for (auto& r : m_readers) m_loop->Add(r.get());
  m_loop->Start();
  const int64_t deadline = NowNs() + 10'000'000'000;
  for (;;) {
    bool all = true;
    // With readers only, `all` stays true and Start returns at once. A connection lost after the
    // first windows is not reported here; callers see it through Lost().
    for (const auto& f : m_flooders) all = all && f->Acked() >= m_window;
    if (all) return true;
    if (Lost() > 0) {
      *error = std::to_string(Lost()) +
               " flooder(s) closed by the server before their first window was acknowledged";
      return false;
    }
    if (NowNs() > deadline) {
      *error = "the flooders' first windows were not all acknowledged within 10 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Flood::Stop() {
  // The flag goes up first so that no new writes follow while the loop winds down. It is never
  // cleared, so a stopped Flood cannot be started again.
  m_stop.store(true);
  if (m_loop) m_loop->Stop();
}

// Counts whole writes, refused ones included. The flooders are read one after another while they
// run, so the sum is not an exact instant.
int64_t Flood::Acked() const {
  int64_t n = 0;
  for (const auto& f : m_flooders) n += f->Acked();
  return n;
}

// Counts error replies, not writes: one kRedisSetPublish write can add two.
int64_t Flood::Errors() const {
  int64_t n = 0;
  for (const auto& f : m_flooders) n += f->Errors();
  return n;
}

// Reads the clock before the CPU times, the same order as Percent and Threads, so both ends of the
// window are offset alike.
CpuWindow::CpuWindow(pid_t p)
    : pid(p), t0(NowNs()), cpu0(ReadCpuTime(p).statSeconds), threads0(ReadThreadCpu(p)) {}

std::string CpuWindow::Threads() const {
  const double wall = static_cast<double>(NowNs() - t0) / 1e9;
  std::vector<double> shares;
  for (const auto& [tid, seconds] : ReadThreadCpu(pid)) {
    // A thread started since construction has no earlier reading and counts from 0; one that has
    // ended is not listed. From 1.2 s to 2.7 s of CPU over 5 s of wall time is 30 %.
    double before = 0;
    for (const auto& [t, s] : threads0)
      if (t == tid) before = s;
    const double share = wall > 0 ? 100.0 * (seconds - before) / wall : 0;
    if (share >= 2) shares.push_back(share);
  }
  // Sorting through reverse iterators puts the largest share first.
  std::sort(shares.rbegin(), shares.rend());
  std::string out;
  for (double s : shares) out += (out.empty() ? "" : ", ") + Fmt(s, 0);
  return out.empty() ? "none over 2 %" : out + " %";
}

double CpuWindow::Seconds() const { return ReadCpuTime(pid).statSeconds - cpu0; }

// Covers all threads together, so it can pass 100: 3 s of CPU in 2 s of wall time is 150. An empty
// window gives 0 instead of a division by zero.
double CpuWindow::Percent() const {
  const double wall = static_cast<double>(NowNs() - t0) / 1e9;
  return wall > 0 ? 100.0 * Seconds() / wall : 0;
}

}  // namespace bench
