// JoystickBench.cpp: drivora-joystick-bench, the joystick section of the
// bench. A child process serves the default instance with both plug-ins
// loaded (as ostrel-sim does) and a bare Beast echo server beside it; the
// parent drives them from 127.0.0.1 and prints:
//   - a client's joystick write -> the HAL's joystick setter, p50 and p99,
//     beside the enable write -> the HAL's enable setter and the floor, a
//     bare WebSocket one-way send, all measured in this run;
//   - six pads writing at 100 Hz: the server's CPU (the child's, a share of
//     one core) and the rate the HAL receives axes.
// Times are CLOCK_MONOTONIC, the same in both processes. Nothing is asserted.
//   drivora-joystick-bench --lib DIR [--smoke]
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "zelto/server.h"
#include "zelto/zelto.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Socket = beast::websocket::stream<tcp::socket>;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Line-based commands between the two processes.
struct Pipe {
  FILE* in;
  FILE* out;
  std::string Read() {
    char line[256];
    return std::fgets(line, sizeof line, in) ? std::string(line) : std::string();
  }
  void Write(const std::string& s) {
    std::fputs(s.c_str(), out);
    std::fflush(out);
  }
};

// ---- the server process --------------------------------------------------

std::mutex g_recordMutex;
// Guarded by g_recordMutex: joystick 0's first axis -> when the HAL was first
// told it, and every enable call with its time.
std::map<double, int64_t> g_axisTimes;
std::vector<std::pair<int, int64_t>> g_enableCalls;
std::atomic<uint64_t> g_axesCalls{0};

void OnJoystick(void*, const HALSIM_JoystickEvent* e) {
  if (e->call != HALSIM_JOYSTICK_AXES) return;
  ++g_axesCalls;
  if (e->joystick != 0 || e->state.axisCount == 0) return;
  std::lock_guard lock(g_recordMutex);
  g_axisTimes.emplace(e->state.axes[0], e->monotonicNs);
}

void OnDriverStation(void*, const HALSIM_DriverStationEvent* e) {
  if (e->call != HALSIM_DS_ENABLED) return;
  std::lock_guard lock(g_recordMutex);
  g_enableCalls.emplace_back(e->intValue, e->monotonicNs);
}

// The floor: reads each frame, notes when, echoes it.
void EchoServer(tcp::acceptor& acceptor, std::vector<int64_t>* received) {
  try {
    Socket ws(acceptor.accept());
    ws.accept();
    ws.text(true);
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      received->push_back(NowNs());
      ws.write(buffer.data());
    }
  } catch (...) {
  }
}

int Serve(const std::string& lib, Pipe pipe) {
  HALSIM_RegisterJoystickCallback(&OnJoystick, nullptr);
  HALSIM_RegisterDriverStationCallback(&OnDriverStation, nullptr);
  std::vector<void*> plugins;
  for (const char* name : {"libdrivora.so", "libdrivora_joystick.so"}) {
    void* h = dlopen((lib + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    auto init = h ? reinterpret_cast<int (*)()>(dlsym(h, "HALSIM_InitExtension")) : nullptr;
    if (!init || init() != 0) {
      std::fprintf(stderr, "cannot load %s: %s\n", name, dlerror());
      return 1;
    }
    plugins.push_back(h);
  }
  zelto::ServerOptions options;
  options.port = 0;
  zelto::Server server(zelto::GetDefaultInstance(), options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<int64_t> echoTimes;
  std::thread echo([&] { EchoServer(acceptor, &echoTimes); });
  pipe.Write("PORTS " + std::to_string(server.GetPort()) + " " + std::to_string(acceptor.local_endpoint().port()) +
             "\n");

  double cpu0 = 0, wall0 = 0;
  uint64_t calls0 = 0;
  for (std::string cmd = pipe.Read(); !cmd.empty(); cmd = pipe.Read()) {
    if (cmd == "WINDOW\n") {
      cpu0 = CpuSeconds();
      wall0 = NowNs() / 1e9;
      calls0 = g_axesCalls.load();
    } else if (cmd == "END\n") {
      const double wall = NowNs() / 1e9 - wall0;
      char line[128];
      std::snprintf(line, sizeof line, "%.6f %.6f %llu\n", CpuSeconds() - cpu0, wall,
                    static_cast<unsigned long long>(g_axesCalls.load() - calls0));
      pipe.Write(line);
    } else if (cmd == "DUMP\n") {
      echo.join();  // its one client has gone
      std::lock_guard lock(g_recordMutex);
      for (const auto& [v, t] : g_axisTimes) pipe.Write("A " + std::to_string(v) + " " + std::to_string(t) + "\n");
      for (const auto& [v, t] : g_enableCalls) pipe.Write("E " + std::to_string(v) + " " + std::to_string(t) + "\n");
      for (int64_t t : echoTimes) pipe.Write("F " + std::to_string(t) + "\n");
      pipe.Write("DONE\n");
    } else if (cmd == "QUIT\n") {
      break;
    }
  }
  server.Stop();
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) dlclose(*it);
  std::quick_exit(0);
}

// ---- the clients ---------------------------------------------------------

struct Client {
  asio::io_context io;
  Socket ws{io};
  int64_t nextId = 1;

  explicit Client(uint16_t port, const char* path = "/zelto", bool hello = true) {
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", path);
    ws.text(true);
    if (!hello) return;
    ws.write(asio::buffer(std::string(R"({"type":"hello","version":1,"name":"joystick-bench"})")));
    beast::flat_buffer snapshot;
    ws.read(snapshot);
  }
  // Writes one set and reads until its ack.
  void Set(const std::string& entries) {
    const std::string id = std::to_string(nextId++);
    ws.write(asio::buffer(R"({"type":"set","id":)" + id + R"(,"entries":[)" + entries + "]}"));
    const std::string ack = "\"ack\",\"id\":" + id + ",";
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      if (beast::buffers_to_string(buffer.data()).find(ack) != std::string::npos) return;
    }
  }
};

std::string Axes(int joystick, const std::vector<double>& axes) {
  std::string v;
  for (double a : axes) v += (v.empty() ? "" : ",") + std::to_string(a);
  return R"({"key":"/sim/joystick/)" + std::to_string(joystick) + R"(/axes","kind":"double[]","value":[)" + v + "]}";
}

std::string Enabled(bool on) {
  return std::string(R"({"key":"/sim/DS_CONTROL/mode/enabled?","kind":"boolean","value":)") + (on ? "true" : "false") +
         "}";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void Row(const char* what, double value, const char* unit, double floor, const char* note) {
  if (floor > 0) {
    std::printf("%-52s %10.1f %-3s %9.1f %-3s %6.2fx  %s\n", what, value, unit, floor, unit, value / floor, note);
  } else {
    std::printf("%-52s %10.3f %-3s %13s %7s  %s\n", what, value, unit, "", "", note);
  }
}

int Drive(uint16_t zeltoPort, uint16_t echoPort, Pipe pipe, bool smoke) {
  const int samples = smoke ? 50 : 2000;
  Client control(zeltoPort);
  control.Set(Enabled(true));

  // Joystick writes, one at a time, each a value of its own.
  std::map<double, int64_t> sentAxis;
  for (int i = 0; i < samples; ++i) {
    const double v = std::stod(std::to_string((i + 1) / 10000.0));  // as the server will print it back
    const int64_t t0 = NowNs();
    control.Set(Axes(0, {v, 0, 0, 0, 0, 0}));
    sentAxis[v] = t0;
  }
  // Enable writes, for the driver station's control latency in this run.
  std::vector<std::pair<int, int64_t>> sentEnable;
  for (int i = 0; i < samples; ++i) {
    const bool on = i % 2 != 0;
    sentEnable.emplace_back(on ? 1 : 0, NowNs());
    control.Set(Enabled(on));
  }
  control.Set(Enabled(true));
  // The floor: a bare WebSocket one-way, a frame of the same size.
  std::vector<int64_t> echoSent;
  {
    Client echo(echoPort, "/", false);
    const std::string frame = R"({"type":"set","id":1,"entries":[)" + Axes(0, {0.5, 0, 0, 0, 0, 0}) + "]}";
    for (int i = 0; i < samples; ++i) {
      echoSent.push_back(NowNs());
      echo.ws.write(asio::buffer(frame));
      beast::flat_buffer buffer;
      echo.ws.read(buffer);
    }
  }

  // Six pads at 100 Hz.
  const double seconds = smoke ? 1.0 : 10.0;
  pipe.Write("WINDOW\n");
  std::vector<std::thread> pads;
  std::atomic<int> writes{0};
  for (int pad = 0; pad < 6; ++pad)
    pads.emplace_back([&, pad] {
      Client c(zeltoPort);
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0;; ++n) {
        const auto at = start + std::chrono::microseconds(10000 * n);
        if (at - start > std::chrono::duration<double>(seconds)) break;
        std::this_thread::sleep_until(at);
        const double x = 0.5 * std::sin(n * 0.05 + pad);
        std::string entries = Axes(pad, {x, -x, x / 2, 0, 0.25, -0.25});
        if (n % 5 == 0)
          entries += R"(,{"key":"/sim/joystick/)" + std::to_string(pad) + R"(/buttons","kind":"boolean[]","value":[)" +
                     ((n / 5) % 2 ? "true" : "false") + ",false]}";
        c.Set(entries);
        ++writes;
      }
    });
  for (auto& t : pads) t.join();
  pipe.Write("END\n");
  double cpu = 0, wall = 1;
  unsigned long long axesCalls = 0;
  std::sscanf(pipe.Read().c_str(), "%lf %lf %llu", &cpu, &wall, &axesCalls);

  // Match each write with the HAL's time of it: every write's ack came
  // after its setter, so its call is the first of its value after it was sent.
  pipe.Write("DUMP\n");
  std::vector<double> joystickUs, enableUs, floorUs;
  std::vector<std::pair<int, int64_t>> enableCalls;
  std::vector<int64_t> echoReceived;
  for (std::string line = pipe.Read(); line != "DONE\n" && !line.empty(); line = pipe.Read()) {
    double value;
    long long t;
    if (std::sscanf(line.c_str(), "A %lf %lld", &value, &t) == 2) {
      auto it = sentAxis.find(value);
      if (it != sentAxis.end() && t > it->second) joystickUs.push_back((t - it->second) / 1e3);
    } else if (std::sscanf(line.c_str(), "E %lf %lld", &value, &t) == 2) {
      enableCalls.emplace_back(static_cast<int>(value), t);
    } else if (std::sscanf(line.c_str(), "F %lld", &t) == 1) {
      echoReceived.push_back(t);
    }
  }
  pipe.Write("QUIT\n");
  size_t next = 0;
  for (const auto& [value, t0] : sentEnable) {
    while (next < enableCalls.size() && (enableCalls[next].second <= t0 || enableCalls[next].first != value)) ++next;
    if (next < enableCalls.size()) enableUs.push_back((enableCalls[next].second - t0) / 1e3);
  }
  for (size_t i = 0; i < std::min(echoSent.size(), echoReceived.size()); ++i)
    floorUs.push_back((echoReceived[i] - echoSent[i]) / 1e3);

  std::printf("%-52s %14s %13s %7s  %s\n", "measurement", "value", "floor", "ratio", "note");
  for (double p : {0.5, 0.99}) {
    const std::string q = p == 0.5 ? "p50" : "p99";
    Row(("joystick write -> HAL joystick setter " + q).c_str(), Percentile(joystickUs, p), "us",
        Percentile(floorUs, p), "floor: bare WebSocket one-way (section 2's kind)");
    Row(("enabled? write -> HAL enable setter " + q).c_str(), Percentile(enableUs, p), "us", Percentile(floorUs, p),
        "the control latency, this run");
  }
  std::printf("%-52s %10zu / %zu / %zu samples (joystick / enable / floor)\n", "", joystickUs.size(), enableUs.size(),
              floorUs.size());
  Row("six pads at 100 Hz: server CPU, share of one core", 100.0 * cpu / wall, "%", 0.0,
      ("getrusage of the serving process over " + std::to_string(static_cast<int>(wall)) + " s, " +
       std::to_string(writes.load()) + " writes").c_str());
  Row("six pads at 100 Hz: axes updates/s the HAL receives", axesCalls / wall, "/s", 600.0, "floor: 6 x 100 sent");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc) lib = argv[++i];
    else if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
  }
  if (lib.empty()) {
    std::fprintf(stderr, "usage: drivora-joystick-bench --lib DIR [--smoke]\n");
    return 2;
  }
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    return Serve(lib, Pipe{fdopen(toChild[0], "r"), fdopen(toParent[1], "w")});
  }
  close(toChild[0]);
  close(toParent[1]);
  Pipe pipe{fdopen(toParent[0], "r"), fdopen(toChild[1], "w")};
  unsigned zport = 0, eport = 0;
  if (std::sscanf(pipe.Read().c_str(), "PORTS %u %u", &zport, &eport) != 2) return 1;
  int rc = 1;
  try {
    rc = Drive(static_cast<uint16_t>(zport), static_cast<uint16_t>(eport), pipe, smoke);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drivora-joystick-bench: %s\n", e.what());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}
