// EndToEnd.h: what the end-to-end sections share: the servers they compare
// (the host, the bare Beast floor, mosquitto, redis-server), started fresh for
// each load and reached only through the raw-socket clients of Raw.h, and the
// clients that write as fast as they are acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Raw.h"

namespace bench {

enum class Server { kHost, kFloor, kMosquitto, kRedis };

const char* NameOf(Server server);
Proto ProtoOf(Server server);

// The connections the host serves at once without --max-connections.
inline constexpr int kHostDefaultConnections = 64;
// True when this ostrel-sim takes --max-connections (its --help lists it).
bool HostHasMaxConnections(const Config& config);
// How many clients the host can be given: `wanted` when it takes the option,
// else what its default limit leaves beside `others` connections.
int HostClients(const Config& config, int wanted, int others);

// A server under test, listening on 127.0.0.1:port.
struct Endpoint {
  Server server = Server::kHost;
  Sim sim;  // the host's process, or the floor's or the peer's
  uint16_t port = 0;
  pid_t pid() const { return sim.process.pid(); }
  // Stops it; for the host, false unless it exited cleanly.
  bool Stop(std::string* error);
};
// False with "not installed" in *error for a peer that is not there (see
// Installed).
bool StartEndpoint(const Config& config, Server server, const std::string& tag, int connections, Endpoint* ep,
                   std::string* error);
bool Installed(const Config& config, Server server);

// Connects a client: the upgrade and hello (the host, whose snapshot goes to
// *snapshot when given), the upgrade (the floor), CONNECT (mosquitto), or
// nothing more than TCP (redis). `console`: the host's client declares itself
// a console (it must then be polled at least every console timeout).
bool ConnectClient(const Endpoint& ep, RawConn* conn, const std::string& name, std::string* error,
                   std::string* snapshot = nullptr, bool console = false);

// The prefix of the keys, topics or channels a group of clients writes,
// in each server's style: "/bench/WHAT/", "bench/WHAT/", "bench:WHAT:".
std::string NamePrefix(Server server, const std::string& what);

// Makes a client of the bare Beast server a subscriber of its broadcasts and
// returns once the server has taken it.
bool FloorSubscribe(RawConn* conn, std::string* error);

// How a writing client writes and what acknowledges it.
enum class WriteKind {
  kHostSet,         // set with an id to its own key; the ack
  kFloorEcho,       // a frame to the bare echo; the echo
  kMqttQos1,        // PUBLISH at QoS 1 to its own topic; PUBACK
  kRedisPublish,    // PUBLISH to its own channel; the count of receivers
  kRedisSet,        // SET of its own key; OK
  kRedisSetPublish  // SET of its own key and PUBLISH to its channel; both replies
};

// A client that keeps `window` writes unacknowledged, sending the next as
// each acknowledgement comes back, and reads everything the server sends it.
// Runs on a RawLoop.
class Flooder {
 public:
  Flooder(WriteKind kind, std::string name, int window, const std::atomic<bool>* stop);
  RawConn& conn() { return m_conn; }
  // Sends the first window; call before the loop starts.
  void Start();
  int64_t Acked() const { return m_acked.load(std::memory_order_relaxed); }
  int64_t Errors() const { return m_errors.load(std::memory_order_relaxed); }

 private:
  void SendOne();
  void OnMessage(const Msg& m);

  const WriteKind m_kind;
  const std::string m_name;  // its key, topic or channel
  const int m_window;
  const std::atomic<bool>* m_stop;
  RawConn m_conn;
  int64_t m_sent = 0, m_replies = 0;
  std::string m_scratch;
  std::atomic<int64_t> m_acked{0}, m_errors{0};
};

// A group of flooders against one endpoint, on their own loop threads.
class Flood {
 public:
  Flood(const Endpoint& ep, WriteKind kind, const std::string& namePrefix, int count, int window);
  ~Flood();  // Stop()
  // Connects them all and starts them; returns once each has had a whole
  // window acknowledged.
  bool Start(std::string* error);
  void Stop();
  int64_t Acked() const;
  int64_t Errors() const;
  int Lost() const { return m_loop ? m_loop->Lost() : 0; }
  // Extra connections of the flood's loop (a subscriber, say), connected by
  // the caller; read and discarded.
  void AddReader(std::unique_ptr<RawConn> conn);

 private:
  const Endpoint& m_ep;
  const WriteKind m_kind;
  const std::string m_prefix;
  const int m_count, m_window;
  std::atomic<bool> m_stop{false};
  std::vector<std::unique_ptr<Flooder>> m_flooders;
  std::vector<std::unique_ptr<RawConn>> m_readers;
  std::unique_ptr<RawLoop> m_loop;
};

// Server CPU between two readings, from /proc/PID/stat (utime + stime).
struct CpuWindow {
  pid_t pid;
  int64_t t0;
  double cpu0;
  std::vector<std::pair<int, double>> threads0;
  explicit CpuWindow(pid_t p);
  // Share of one core since construction, in %.
  double Percent() const;
  double Seconds() const;  // CPU seconds since construction
  // The threads' shares of a core since construction, busiest first, those
  // of at least 2 %: "97, 31, 12 %" (one saturated thread shows as ~100).
  std::string Threads() const;
};

// Lines for a peer that is not there (mosquitto only where it takes part).
void NoteMissingPeers(const Config& config, Table* table, bool mosquitto = true);

}  // namespace bench
