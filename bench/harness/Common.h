// Common.h: what every scenario of the harness shares: the run's settings,
// a watchdog that bounds each scenario in time, and helpers to start the
// simulator and talk to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "Stats.h"
#include "Ws.h"
#include "drivora/ControlTable.h"

namespace bench {

struct Config {
  std::string sim;                      // ostrel-sim
  std::string plugin;                   // libdrivora.so
  std::string probe;                    // libdrivora_probe.so
  std::string self;                     // this program (for the floor processes)
  std::string mosquitto;                // the broker, empty when not installed
  std::string redis;                    // redis-server, empty when not installed
  std::string joystickBench;            // drivora-joystick-bench, empty when not given
  std::string work;                     // a scratch folder for logs and probe files
  std::vector<std::string> simWrapper;  // e.g. valgrind and its options
  bool smoke = false;

  double tickSeconds = 10;
  int latencyCount = 2000;
  int roundTripCount = 2000;
  double fanoutSeconds = 3;
  double idleSeconds = 10;
  int startupRuns = 9;
  std::vector<int> fanoutClients = {1, 10, 50};
  int estopRounds = 50;                         // per load
  std::vector<int> estopSpammers = {0, 1, 20};  // clients writing beside the e-stop; 0 is the floor

  // The end-to-end sections, every server driven by the raw-socket clients.
  int relayCount = 1000;    // samples per load
  double relaySeconds = 3;  // at most, per load
  std::vector<int> relayFlooders = {0, 10, 50, 100};
  std::vector<int> ackWriters = {1, 4, 16, 64};
  double ackSeconds = 1;
  std::vector<int> fanSubscribers = {50, 500};
  double fanSeconds = 2;
  int snapshotEntries = 10000;
  int snapshotRuns = 20;
};

// Runs onExpire once if it is still armed after `seconds`; the destructor
// disarms and joins. Used to unblock clients of a scenario that hangs.
class Watchdog {
 public:
  Watchdog(double seconds, std::function<void()> onExpire);
  ~Watchdog();
  bool Expired() const { return m_expired.load(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;  // guarded by m_mutex
  std::atomic<bool> m_expired{false};
  std::thread m_thread;
};

// A running ostrel-sim with the plug-in (and the probe when probeOut is not
// empty), listening on a port of its choosing.
struct Sim {
  ChildProcess process;
  uint16_t port = 0;
  std::string probeOut;
};
// Starts the simulator (with extraArgs after the usual ones); false with
// *error on failure.
bool StartSim(const Config& config, const std::string& probeOut, const std::string& tag, Sim* sim,
              std::string* error, const std::vector<std::string>& extraArgs = {});

// Connects, says hello and reads the snapshot into *snapshot.
bool ConnectZelto(WsClient* client, uint16_t port, std::string* snapshot, std::string* error);
// Sets one entry ("kind" and the raw JSON value) with an id and waits for its
// ack.
bool SetAndAck(WsClient* client, const std::string& key, const std::string& kind, const std::string& rawValue,
               int64_t id, std::string* error);
std::string SetMessage(const std::string& key, const std::string& kind, const std::string& rawValue,
                       int64_t id = -1);

// Floor and peer payloads: about the size of one update entry, starting with
// seq (after `tag` when there is one) and a space.
std::string Padded(int64_t seq, char tag);

// Sets timing_hz on a running simulator through the network.
bool SetTimingHz(uint16_t port, double hz, std::string* error);

inline void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The scenarios. Each appends its rows to the table; false when it could not
// run (the reason is in *error).
bool RunTick(const Config& config, Table* table, std::string* error);
bool RunControl(const Config& config, Table* table, std::string* error);
bool RunFanout(const Config& config, Table* table, std::string* error);
bool RunChannelFanout(const Config& config, Table* table, std::string* error);
bool RunIdle(const Config& config, Table* table, std::string* error);
bool RunStartup(const Config& config, Table* table, std::string* error);
bool RunBroker(const Config& config, Table* table, std::string* error);
bool RunEStop(const Config& config, Table* table, std::string* error);
bool RunRelay(const Config& config, Table* table, std::string* error);
bool RunAcked(const Config& config, Table* table, std::string* error);
bool RunFan1k(const Config& config, Table* table, std::string* error);
bool RunSnapshot(const Config& config, Table* table, std::string* error);
bool RunJoystick(const Config& config, Table* table, std::string* error);

// Results the broker section reports beside the simulator's.
struct SharedFigures {
  double controlP50Us = -1, controlP99Us = -1, controlMaxUs = -1;
  double floorOneWayP50Us = -1, floorOneWayP99Us = -1, floorOneWayMaxUs = -1;
  std::vector<std::pair<int, double>> floorFanoutRate;  // clients, bare Beast broadcast rate
  std::vector<std::pair<int, double>> fanoutRate;       // clients, updates/s each
  std::vector<std::pair<int, double>> fanoutCpuUs;      // clients, server CPU µs per update
};
SharedFigures& Figures();

// The floor process (this program in floor-server mode).
bool StartFloorProcess(const Config& config, const std::string& tag, ChildProcess* process, uint16_t* port,
                       std::string* error);

}  // namespace bench
