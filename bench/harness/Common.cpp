// Common.cpp: the watchdog and the helpers to start and talk to the simulator.
#include "Common.h"

#include <cstdio>

#include "Clock.h"
#include "Frames.h"

namespace bench {

Watchdog::Watchdog(double seconds, std::function<void()> onExpire) {
  m_thread = std::thread([this, seconds, onExpire = std::move(onExpire)] {
    std::unique_lock lock(m_mutex);
    // The predicate covers spurious wake-ups and a destructor that ran before this thread began to
    // wait. True means disarmed, false means that the time ran out.
    if (m_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; })) return;
    m_expired.store(true);
    // The callback runs without the lock, so the destructor can set m_done meanwhile; its join
    // still waits for the callback to return.
    lock.unlock();
    onExpire();
  });
}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the thread's
    // test of m_done and its sleep, where it would be lost.
    std::lock_guard lock(m_mutex);
    m_done = true;
  }
  m_cv.notify_all();
  // After the join the callback has finished or will not run. What it captures by reference must
  // therefore outlive the watchdog, so declare the watchdog after it.
  m_thread.join();
}

bool StartSim(const Config& config, const std::string& probeOut, const std::string& tag, Sim* sim,
              std::string* error, const std::vector<std::string>& extraArgs) {
  // The wrapper's words come first so that it is the program started, with the simulator as its
  // argument; an empty wrapper leaves the simulator itself first.
  std::vector<std::string> argv = config.simWrapper;
  argv.push_back(config.sim);
  argv.insert(argv.end(), {"--extension", config.plugin});
  std::vector<std::string> env;
  if (!probeOut.empty()) {
    argv.insert(argv.end(), {"--extension", config.probe});
    env.push_back("DRIVORA_PROBE_OUT=" + probeOut);
    // Removes the record of an earlier run, so that a later read cannot take old events for new
    // ones.
    std::remove(probeOut.c_str());
  }
  // Port 0 lets the system pick a free port; WaitForListening below returns the one chosen, or 0
  // on failure.
  argv.insert(argv.end(), {"--listen", "127.0.0.1:0", "--quiet"});
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  sim->probeOut = probeOut;
  if (!sim->process.Spawn(argv, env, config.work + "/" + tag + ".stderr", error)) return false;
  // Under a wrapper such as valgrind start-up takes far longer.
  sim->port = sim->process.WaitForListening(config.simWrapper.empty() ? 10000 : 120000, error);
  if (sim->port == 0) {
    *error = "ostrel-sim (" + tag + "): " + *error + "; see " + config.work + "/" + tag + ".stderr";
    sim->process.Stop();
    return false;
  }
  return true;
}

bool ConnectZelto(WsClient* client, uint16_t port, std::string* snapshot, std::string* error) {
  if (!client->Connect(port, "/zelto", error)) return false;
  if (!client->Send(R"({"type":"hello","version":1,"name":"drivora-bench"})")) {
    *error = "hello not sent";
    return false;
  }
  std::string frame;
  if (!client->Receive(&frame)) {
    *error = "no snapshot";
    return false;
  }
  if (frame.find("\"snapshot\"") == std::string::npos) {
    *error = "expected a snapshot, got " + frame.substr(0, 200);
    return false;
  }
  // A caller that passes nullptr still has the snapshot read and checked, so the next Receive
  // starts with the frames after it.
  if (snapshot) *snapshot = std::move(frame);
  return true;
}

std::string SetMessage(const std::string& key, const std::string& kind, const std::string& rawValue,
                       int64_t id) {
  // Nothing is escaped or quoted here, so rawValue must already be JSON. Key a, kind double, value
  // 5 and id 7 give {"type":"set","id":7,"entries":[{"key":"a","kind":"double","value":5}]}; a
  // negative id leaves the id field out.
  std::string m = R"({"type":"set",)";
  if (id >= 0) m += "\"id\":" + std::to_string(id) + ",";
  m += R"("entries":[{"key":")" + key + R"(","kind":")" + kind + R"(","value":)" + rawValue + "}]}";
  return m;
}

bool SetAndAck(WsClient* client, const std::string& key, const std::string& kind, const std::string& rawValue,
               int64_t id, std::string* error) {
  if (!client->Send(SetMessage(key, kind, rawValue, id))) {
    *error = "set not sent";
    return false;
  }
  const std::string ack = "\"type\":\"ack\"";
  // The closing comma keeps id 1 from matching id 12.
  const std::string idText = "\"id\":" + std::to_string(id) + ",";
  std::string frame;
  // Other frames that arrive before the ack are consumed here and are lost to the caller.
  while (client->Receive(&frame)) {
    if (frame.find(ack) != std::string::npos && frame.find(idText) != std::string::npos) return true;
    if (frame.find("\"type\":\"error\"") != std::string::npos) {
      *error = "the server refused a write: " + frame;
      return false;
    }
  }
  *error = "no ack for " + key;
  return false;
}

std::string Padded(int64_t seq, char tag) {
  constexpr size_t kPayloadBytes = 56;
  std::string p = tag ? std::string(1, tag) : std::string();
  p += std::to_string(seq);
  p += ' ';
  // Seq 42 with tag o gives "o42 " and 52 dots, 56 bytes in all. Longer text is not cut, and a
  // zero tag adds no character.
  if (p.size() < kPayloadBytes) p.append(kPayloadBytes - p.size(), '.');
  return p;
}

bool SetTimingHz(uint16_t port, double hz, std::string* error) {
  WsClient client;
  Watchdog watchdog(10, [&] { client.Abort(); });
  if (!ConnectZelto(&client, port, nullptr, error)) return false;
  char value[32];
  // 17 significant digits carry a double through text without loss.
  std::snprintf(value, sizeof value, "%.17g", hz);
  if (!SetAndAck(&client, control::kTimingHz.key, "double", value, 1, error)) return false;
  client.Close();
  return true;
}

SharedFigures& Figures() {
  // Built on the first call and kept until the program ends, so figures stored by one scenario can
  // be read by a later one.
  static SharedFigures figures;
  return figures;
}

bool StartFloorProcess(const Config& config, const std::string& tag, ChildProcess* process, uint16_t* port,
                       std::string* error) {
  if (!process->Spawn({config.self, "floor-server"}, {}, config.work + "/" + tag + ".stderr", error))
    return false;
  *port = process->WaitForListening(10000, error);
  if (*port == 0) {
    *error = "floor server: " + *error;
    process->Stop();
    return false;
  }
  return true;
}

}  // namespace bench
