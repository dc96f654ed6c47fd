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
// The figures are printed as drivora-bench's table, or with --rows as its
// rows, for drivora-bench's joystick section to print among the others.
//   drivora-joystick-bench --lib DIR [--smoke] [--rows]
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"
#include "harness/Clock.h"
#include "harness/Stats.h"
#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "zelto/server.h"
#include "zelto/zelto.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Socket = beast::websocket::stream<tcp::socket>;
using bench::NowNs;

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
  pipe.Write("PORTS " + std::to_string(server.GetPort()) + " " +
             std::to_string(acceptor.local_endpoint().port()) + "\n");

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
      for (const auto& [v, t] : g_axisTimes)
        pipe.Write("A " + std::to_string(v) + " " + std::to_string(t) + "\n");
      for (const auto& [v, t] : g_enableCalls)
        pipe.Write("E " + std::to_string(v) + " " + std::to_string(t) + "\n");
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

std::string Axes(int pad, const std::vector<double>& axes) {
  std::string v;
  for (double a : axes) v += (v.empty() ? "" : ",") + std::to_string(a);
  return R"({"key":")" + joystick::Key(pad, joystick::kAxes) + R"(","kind":"double[]","value":[)" + v + "]}";
}

std::string Enabled(bool on) {
  return std::string(R"({"key":")") + control::kEnabled.key + R"(","kind":"boolean","value":)" +
         (on ? "true" : "false") + "}";
}

int Drive(uint16_t zeltoPort, uint16_t echoPort, Pipe pipe, bool smoke, bench::Table* table) {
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
          entries += R"(,{"key":")" + joystick::Key(pad, joystick::kButtons) +
                     R"(","kind":"boolean[]","value":[)" + ((n / 5) % 2 ? "true" : "false") + ",false]}";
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
    while (next < enableCalls.size() && (enableCalls[next].second <= t0 || enableCalls[next].first != value))
      ++next;
    if (next < enableCalls.size()) enableUs.push_back((enableCalls[next].second - t0) / 1e3);
  }
  for (size_t i = 0; i < std::min(echoSent.size(), echoReceived.size()); ++i)
    floorUs.push_back((echoReceived[i] - echoSent[i]) / 1e3);

  const bench::Summary joystick = bench::Summarize(joystickUs), enable = bench::Summarize(enableUs),
                       floor = bench::Summarize(floorUs);
  using bench::Fmt;
  using bench::Ratio;
  table->Section(
      "14. joysticks: a client's joystick axes write -> the HAL's joystick setter, beside the enabled? "
      "write -> the enable setter in the same run (a serving child with both plug-ins, CLOCK_MONOTONIC) "
      "vs bare Beast one-way; six pads writing at 100 Hz");
  table->Add({"joystick write -> HAL joystick setter p50", Fmt(joystick.p50, 1, "us"),
              Fmt(floor.p50, 1, "us"), Ratio(joystick.p50, floor.p50),
              "floor: bare WebSocket one-way, a frame of the same size"});
  table->Add({"joystick write -> HAL joystick setter p99", Fmt(joystick.p99, 1, "us"),
              Fmt(floor.p99, 1, "us"), Ratio(joystick.p99, floor.p99),
              "n=" + std::to_string(joystick.n) + ", floor n=" + std::to_string(floor.n)});
  table->Add({"enabled? write -> HAL enable setter p50", Fmt(enable.p50, 1, "us"), Fmt(floor.p50, 1, "us"),
              Ratio(enable.p50, floor.p50), "section 2's control latency, in this run"});
  table->Add({"enabled? write -> HAL enable setter p99", Fmt(enable.p99, 1, "us"), Fmt(floor.p99, 1, "us"),
              Ratio(enable.p99, floor.p99), "n=" + std::to_string(enable.n)});
  const double sentPerSecond = writes.load() / wall;
  table->Add({"six pads at 100 Hz: server CPU, share of one core", Fmt(100.0 * cpu / wall, 1, "%"), "", "",
              "getrusage of the serving process over " + Fmt(wall, 1, "s") + ", " +
                  std::to_string(writes.load()) + " writes"});
  table->Add({"six pads at 100 Hz: axes updates/s the HAL receives", Fmt(axesCalls / wall, 1, "/s"),
              Fmt(sentPerSecond, 1, "/s"), Ratio(axesCalls / wall, sentPerSecond),
              "floor: the writes/s the pads sent"});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib;
  bool smoke = false, rows = false, usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc)
      lib = argv[++i];
    else if (std::strcmp(argv[i], "--smoke") == 0)
      smoke = true;
    else if (std::strcmp(argv[i], "--rows") == 0)
      rows = true;
    else
      usage = true;
  }
  if (lib.empty() || usage) {
    std::fprintf(stderr, "usage: drivora-joystick-bench --lib DIR [--smoke] [--rows]\n");
    return 2;
  }
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    // stdout is the parent's table; what the plug-ins print goes to stderr.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return Serve(lib, Pipe{fdopen(toChild[0], "r"), fdopen(toParent[1], "w")});
  }
  close(toChild[0]);
  close(toParent[1]);
  Pipe pipe{fdopen(toParent[0], "r"), fdopen(toChild[1], "w")};
  unsigned zport = 0, eport = 0;
  if (std::sscanf(pipe.Read().c_str(), "PORTS %u %u", &zport, &eport) != 2) return 1;
  bench::Table table;
  int rc = 1;
  try {
    rc = Drive(static_cast<uint16_t>(zport), static_cast<uint16_t>(eport), pipe, smoke, &table);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drivora-joystick-bench: %s\n", e.what());
  }
  // The server stops at the end of its commands, QUIT or not.
  std::fclose(pipe.out);
  int status = 0;
  waitpid(child, &status, 0);
  if (rc == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::fprintf(stderr, "drivora-joystick-bench: the serving child failed\n");
    rc = 1;
  }
  if (rc == 0) {
    if (rows)
      table.WriteRows(stdout);
    else
      table.Print(stdout);
  }
  return rc;
}
