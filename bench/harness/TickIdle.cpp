// TickIdle.cpp: tick regularity (new-data notices seen inside the host by the
// probe, beside a bare sleep loop running at the same time) and the idle cost
// of the host (beside a bare sleeping process).
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "Clock.h"
#include "Common.h"
#include "Frames.h"
#include "ostrelHal/DriverStation.h"
#include "probe/ProbeFile.h"

namespace bench {

namespace {

// The plug-in sleeps 1000/hz ms truncated to whole ms; the bare loop sleeps
// the same.
int WholePeriodMs(double hz) { return static_cast<int>(1000.0 / hz); }

// Gaps between neighbouring stamps, one fewer than the stamps: 0, 20,000,000 and 40,100,000 ns
// give 20.0 and 20.1 ms. None or one stamp gives an empty list.
std::vector<double> IntervalsMs(const std::vector<int64_t>& stamps) {
  std::vector<double> out;
  for (size_t i = 1; i < stamps.size(); ++i)
    out.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6);
  return out;
}

// Runs the host and a bare sleep loop over the same stretch of time, so that load on the machine
// touches both. The host's ticks come from the probe's file once it has stopped, and are cut to
// that stretch by their time stamps.
bool TickAt(const Config& config, double hz, Table* table, std::string* error) {
  const std::string tag = "tick-" + std::to_string(static_cast<int>(hz));
  Sim sim;
  if (!StartSim(config, config.work + "/" + tag + ".probe", tag, &sim, error)) return false;
  // A host is left as started for 50 Hz, which relies on that being its starting rate.
  if (hz != 50 && !SetTimingHz(sim.port, hz, error)) return false;
  // Let a tick at the new rate pass before counting.
  SleepSeconds(0.1);

  // Truncation matters at 60 Hz: 16.67 ms becomes 16, so both sides can reach 62.5 Hz, and the row
  // reads "60 Hz (16 ms)".
  const int periodMs = WholePeriodMs(hz);
  // Compared below with the probe's monotonicNs, so both must come from the same clock.
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(config.tickSeconds * 1e9);
  std::vector<int64_t> bare;
  // Reserved ahead so that growing the vector does not disturb the timing: 10 s at 20 ms gives
  // room for 516 stamps.
  bare.reserve(static_cast<size_t>(config.tickSeconds * 1000.0 / periodMs) + 16);
  // The last stamp falls at or after end, so the loop spans the whole window.
  std::thread floor([&] {
    bare.push_back(NowNs());
    while (bare.back() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      bare.push_back(NowNs());
    }
  });
  // Doubles as the wait for the window to pass; bare may be read from here on.
  floor.join();
  if (!sim.process.Stop()) {
    *error = tag + ": ostrel-sim did not stop cleanly";
    return false;
  }
  std::vector<probe::Event> events;
  uint64_t dropped = 0;
  if (!probe::ReadFile(sim.probeOut, &events, &dropped, error)) return false;
  std::vector<int64_t> ticks;
  for (const probe::Event& e : events)
    if (e.call == HALSIM_DS_NEW_DATA && e.monotonicNs >= start && e.monotonicNs <= end)
      ticks.push_back(e.monotonicNs);
  // Three stamps give two intervals, the least accepted for a summary.
  if (ticks.size() < 3 || bare.size() < 3) {
    *error = tag + ": too few ticks (" + std::to_string(ticks.size()) + ")";
    return false;
  }
  const Summary s = Summarize(IntervalsMs(ticks));
  const Summary f = Summarize(IntervalsMs(bare));
  const std::string at = std::to_string(static_cast<int>(hz)) + " Hz (" + std::to_string(periodMs) + " ms)";
  char target[96];
  // The targets are worked out from this run's floor and only printed; a miss does not fail the
  // run. A floor mean of 20.08 ms gives 19.879..20.281.
  std::snprintf(target, sizeof target, "within 1%% of floor (%.3f..%.3f)", f.mean * 0.99, f.mean * 1.01);
  table->Add({"tick " + at + " interval mean", Fmt(s.mean, 3, "ms"), Fmt(f.mean, 3, "ms"),
              Ratio(s.mean, f.mean), target});
  table->Add(
      {"tick " + at + " interval p50", Fmt(s.p50, 3, "ms"), Fmt(f.p50, 3, "ms"), Ratio(s.p50, f.p50), ""});
  // The buffer can be reused because the row above holds its own string copy.
  std::snprintf(target, sizeof target, "<= floor + 0.3 ms (%.3f); diff %+.3f ms", f.p99 + 0.3, s.p99 - f.p99);
  table->Add({"tick " + at + " interval p99", Fmt(s.p99, 3, "ms"), Fmt(f.p99, 3, "ms"), Ratio(s.p99, f.p99),
              target});
  table->Add(
      {"tick " + at + " interval max", Fmt(s.max, 3, "ms"), Fmt(f.max, 3, "ms"), Ratio(s.max, f.max), ""});
  // The rate is the inverse of the mean interval: 20.08 ms is 49.80 Hz. n counts intervals, one
  // fewer than the ticks.
  table->Add({"tick " + at + " rate", Fmt(1000.0 / s.mean, 2, "Hz"), Fmt(1000.0 / f.mean, 2, "Hz"),
              Ratio(1000.0 / s.mean, 1000.0 / f.mean), "n=" + std::to_string(s.n)});
  return true;
}

}  // namespace

// Measures the rates in turn, each with a fresh host, and stops at the first failure.
bool RunTick(const Config& config, Table* table, std::string* error) {
  table->Section(
      "1. tick regularity: new-data notices in the host vs a bare sleep_for loop (same run, same time)");
  for (double hz : {50.0, 60.0, 100.0})
    if (!TickAt(config, hz, table, error)) return false;
  return true;
}

namespace {

constexpr const char* kEnabled = control::kEnabled.key;
constexpr const char* kHostEnabled = "/ostrel/driver_station/enabled";

// Enables the robot as a plain client (not a console, so its leaving
// changes nothing) and goes once the robot's view shows it enabled.
bool Enable(uint16_t port, std::string* error) {
  WsClient client;
  // The receive loop below has no time limit of its own; aborting the client is what ends it.
  // Declared after client, the watchdog is destroyed first, so its callback does not outlive what
  // it refers to.
  Watchdog watchdog(10, [&] { client.Abort(); });
  if (!ConnectZelto(&client, port, nullptr, error)) return false;
  if (!client.Send(SetMessage(kEnabled, "boolean", "true", 1))) {
    *error = "enable: not sent";
    return false;
  }
  // The view's update may come before or after the ack.
  bool acked = false, shown = false;
  std::string frame;
  while (!(acked && shown)) {
    if (!client.Receive(&frame)) {
      *error = "enable: no ack, or the robot's view never showed it enabled";
      return false;
    }
    // Both flags stay set once seen, so the order of the two frames does not matter. The ack's id
    // is not compared, as a single write was sent.
    acked = acked || TypeOf(frame) == "ack";
    shown = shown || ValueIs(frame, kHostEnabled, "true");
  }
  client.Close();
  return true;
}

constexpr const char* kStickAxes = "/sim/joystick/0/axes";
constexpr const char* kRobotState = "/robot/state";

// Pushes joystick 0's stick forward and to the right, as a plain client that
// then goes: the sample robot drives in a circle, so every one of its
// entries changes at every tick.
bool PushStick(uint16_t port, std::string* error) {
  WsClient client;
  Watchdog watchdog(10, [&] { client.Abort(); });
  if (!ConnectZelto(&client, port, nullptr, error)) return false;
  if (!client.Send(SetMessage(kStickAxes, "double[]", "[0.5,-1]", 1))) {
    *error = "stick: not sent";
    return false;
  }
  std::string frame;
  while (TypeOf(frame) != "ack") {
    if (!client.Receive(&frame)) {
      *error = "stick: no ack";
      return false;
    }
  }
  client.Close();
  return true;
}

// Whether the robot's view still shows it enabled and, for a host with the
// sample robot, the robot still driving.
bool StillEnabled(uint16_t port, bool driving, std::string* error) {
  WsClient client;
  Watchdog watchdog(10, [&] { client.Abort(); });
  std::string snapshot;
  if (!ConnectZelto(&client, port, &snapshot, error)) return false;
  client.Close();
  return ValueIs(snapshot, kHostEnabled, "true") &&
         (!driving || ValueIs(snapshot, kRobotState, "\"teleop\""));
}

// One host measured idle: disabled, or enabled by a client that has gone;
// or enabled with the sample robot driving (the joystick and robot plug-ins
// beside the driver station, the stick held by a client that has gone).
struct IdleSim {
  bool enabled = false;
  bool driving = false;
  Sim sim;
  // CPU readings at the start and end of the window; their difference leaves out start-up and
  // enabling.
  CpuTime c0, c1;
  int64_t rssKiB = 0;
};

// The joystick and sample robot plug-ins, beside --plugin; empty when either
// is missing.
std::vector<std::string> RobotExtensions(const Config& config) {
  const std::filesystem::path dir = std::filesystem::path(config.plugin).parent_path();
  std::vector<std::string> args;
  for (const char* name : {"libdrivora_joystick.so", "libdrivora_robot.so"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) return {};
    args.insert(args.end(), {"--extension", (dir / name).string()});
  }
  return args;
}

// Measures the host at `hz` disabled and, when withEnabled, a second host
// enabled, over the same window beside one bare sleeping process.
bool IdleAt(const Config& config, double hz, bool withEnabled, Table* table, std::string* error) {
  const std::string at = std::to_string(static_cast<int>(hz)) + " Hz";
  std::vector<std::unique_ptr<IdleSim>> sims;
  const std::vector<std::string> robot = RobotExtensions(config);
  struct Kind {
    bool enabled, driving;
    const char* tag;
  };
  for (const Kind kind :
       {Kind{false, false, "idle-"}, Kind{true, false, "enabled-"}, Kind{true, true, "robot-"}}) {
    if (kind.enabled && !withEnabled) continue;
    if (kind.driving && robot.empty()) continue;
    auto s = std::make_unique<IdleSim>();
    s->enabled = kind.enabled;
    s->driving = kind.driving;
    const std::string tag = kind.tag + std::to_string(static_cast<int>(hz));
    if (!StartSim(config, "", tag, &s->sim, error, kind.driving ? robot : std::vector<std::string>{}))
      return false;
    if (hz != 50 && !SetTimingHz(s->sim.port, hz, error)) return false;
    if (kind.enabled && !Enable(s->sim.port, error)) return false;
    if (kind.driving && !PushStick(s->sim.port, error)) return false;
    sims.push_back(std::move(s));
  }
  if (withEnabled && robot.empty())
    table->Note("the sample robot's row: libdrivora_joystick.so or libdrivora_robot.so not beside --plugin");
  ChildProcess floor;
  const int periodMs = WholePeriodMs(hz);
  // The floor sleeps for the settling second plus the measured window.
  const std::string seconds = std::to_string(config.idleSeconds + 3);
  if (!floor.Spawn({config.self, "floor-idle", std::to_string(periodMs), seconds}, {},
                   config.work + "/idle-" + std::to_string(static_cast<int>(hz)) + "-floor.stderr", error))
    return false;
  SleepSeconds(1.0);  // past start-up and the rate change
  for (auto& s : sims) s->c0 = ReadCpuTime(s->sim.process.pid());
  const CpuTime f0 = ReadCpuTime(floor.pid());
  const int64_t t0 = NowNs();
  SleepSeconds(config.idleSeconds);
  for (auto& s : sims) s->c1 = ReadCpuTime(s->sim.process.pid());
  const CpuTime f1 = ReadCpuTime(floor.pid());
  const double wall = static_cast<double>(NowNs() - t0) / 1e9;
  for (auto& s : sims) s->rssKiB = ReadPeakRssKiB(s->sim.process.pid());
  const int64_t floorRss = ReadPeakRssKiB(floor.pid());
  floor.Stop();
  for (auto& s : sims) {
    if (s->enabled && !StillEnabled(s->sim.port, s->driving, error)) {
      if (error->empty())
        *error = "enabled " + at + ": the robot was no longer enabled (or driving) after the measurement";
      return false;
    }
    if (!s->sim.process.Stop()) {
      *error = "idle " + at + ": ostrel-sim did not stop cleanly";
      return false;
    }
  }
  const double floorPct = 100.0 * (f1.schedSeconds - f0.schedSeconds) / wall;
  const double floorStatPct = 100.0 * (f1.statSeconds - f0.statSeconds) / wall;
  for (const auto& s : sims) {
    const double simPct = 100.0 * (s->c1.schedSeconds - s->c0.schedSeconds) / wall;
    const double simStatPct = 100.0 * (s->c1.statSeconds - s->c0.statSeconds) / wall;
    const std::string idle = s->driving   ? "enabled, sample robot driving "
                             : s->enabled ? "enabled, idle "
                                          : "idle ";
    table->Add({idle + at + " CPU, share of one core (schedstat)", Fmt(simPct, 3, "%"), Fmt(floorPct, 3, "%"),
                Ratio(simPct, floorPct), hz == 50 && !s->enabled ? "<= 0.5 %" : ""});
    table->Add({idle + at + " CPU, share of one core (stat ticks)", Fmt(simStatPct, 2, "%"),
                Fmt(floorStatPct, 2, "%"), Ratio(simStatPct, floorStatPct), "10 ms resolution"});
    table->Add({idle + at + " peak RSS (VmHWM)", Fmt(static_cast<double>(s->rssKiB) / 1024.0, 2, "MiB"),
                Fmt(static_cast<double>(floorRss) / 1024.0, 2, "MiB"),
                Ratio(static_cast<double>(s->rssKiB), static_cast<double>(floorRss)), "<= 16 MiB"});
  }
  return true;
}

}  // namespace

bool RunIdle(const Config& config, Table* table, std::string* error) {
  table->Section(
      "5. idle cost: ostrel-sim with the plug-in, no client, vs a bare process sleeping at the same period;"
      " disabled, and at 50 Hz also a second host enabled (by a plain client that has gone) and a third"
      " enabled with the sample robot driving from a held stick, measured over the same window");
  return IdleAt(config, 50.0, true, table, error) && IdleAt(config, 100.0, false, table, error);
}

}  // namespace bench
