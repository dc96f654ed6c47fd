// main.cpp: drivora-bench, the benchmark harness. Starts ostrel-sim (and the
// floors and the broker) as children, drives them from 127.0.0.1 and prints
// one table in which every figure stands beside a floor measured in the same
// run. Figures are printed, never asserted: the exit code says only whether
// every section ran.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "Clock.h"
#include "Common.h"
#include "Ws.h"

namespace {

// Defaults to stderr for the argument errors; --help passes stdout so the text can be piped. It
// only prints: the caller picks the exit status, 2 for bad arguments and 0 for help.
void Usage(FILE* out = stderr) {
  std::fprintf(
      out,
      "usage: drivora-bench --sim PATH --plugin PATH --probe PATH [--mosquitto PATH] [--redis PATH]\n"
      "                     [--joystick-bench PATH] [--work DIR] [--smoke] [--only SECTIONS]\n"
      "                     [--sim-wrapper 'CMD ARGS'] [--flooders N,N...]\n"
      "  SECTIONS: comma-separated of "
      "tick,control,fanout,channels,idle,startup,broker,estop,relay,acked,fan1k,\n"
      "            snapshot,joystick (default: all)\n"
      "  --joystick-bench runs drivora-joystick-bench for the joystick section, with the plug-ins\n"
      "       beside --plugin\n"
      "  --sim-wrapper runs ostrel-sim under a command, e.g. 'valgrind --tool=callgrind'\n"
      "  --flooders the relay section's flood sizes (default 0,10,50,100; 0 is the idle loop)\n"
      "       drivora-bench floor-server         (the bare Beast server, for start-up and fan-out)\n"
      "       drivora-bench floor-idle MS SECONDS (a bare sleep loop, for the idle floor)\n");
}

// The idle floor: a process that only sleeps in a loop.
int FloorIdle(int periodMs, double seconds) {
  // The deadline is tested only between sleeps, so the process can outlive `seconds` by about one
  // period: with 20 ms and 1 s it ends shortly after the first wake-up at or past 1 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
  return 0;
}

// Empty pieces are dropped, so "tick,,idle," gives {"tick", "idle"} and an empty string gives an
// empty list. There is no quoting: a --sim-wrapper argument that contains a space becomes two
// arguments.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor modes are tested before the option loop, which would reject their names as unknown
  // options. floor-idle without both numbers falls through to that loop and ends in the usage text
  // with status 2.
  if (argc >= 2 && std::strcmp(argv[1], "floor-server") == 0) return bench::RunFloorServerProcess();
  if (argc >= 4 && std::strcmp(argv[1], "floor-idle") == 0)
    return FloorIdle(std::atoi(argv[2]), std::atof(argv[3]));

  // With SIGPIPE ignored, writing to a pipe or socket whose other end has gone fails with EPIPE
  // instead of killing the harness halfway through a run.
  signal(SIGPIPE, SIG_IGN);
  bench::Config config;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value after the current option and moves the loop's own `i` past it, so the value
    // is not parsed as an option in turn. It exits with 2 when the command line ends first.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--sim")
      config.sim = next();
    else if (a == "--plugin")
      config.plugin = next();
    else if (a == "--probe")
      config.probe = next();
    else if (a == "--mosquitto")
      config.mosquitto = next();
    else if (a == "--redis")
      config.redis = next();
    else if (a == "--joystick-bench")
      config.joystickBench = next();
    else if (a == "--work")
      config.work = next();
    else if (a == "--smoke")
      config.smoke = true;
    else if (a == "--only")
      for (auto& s : Split(next(), ',')) only.insert(s);
    else if (a == "--sim-wrapper")
      config.simWrapper = Split(next(), ' ');
    else if (a == "--flooders") {
      // The given list replaces the default sizes instead of extending them: "5,20" leaves exactly
      // {5, 20}.
      config.relayFlooders.clear();
      for (auto& n : Split(next(), ',')) config.relayFlooders.push_back(std::atoi(n.c_str()));
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  if (config.sim.empty() || config.plugin.empty() || config.probe.empty()) {
    Usage();
    return 2;
  }
  // /proc/self/exe means whichever process opens it, so it is resolved here to the real path of
  // this binary, independent of argv[0] and the current directory.
  config.self = std::filesystem::canonical("/proc/self/exe").string();
  if (config.work.empty()) {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/drivora-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    config.work = tmpl;
  }
  std::filesystem::create_directories(config.work);
  // Applied after all options are parsed, so the position of --smoke does not matter. The flood
  // sizes are left alone, so --flooders still counts in a smoke run.
  if (config.smoke) {
    config.tickSeconds = 1;
    config.latencyCount = 50;
    config.roundTripCount = 50;
    config.fanoutSeconds = 0.3;
    config.idleSeconds = 1;
    config.startupRuns = 2;
    config.estopRounds = 3;
    config.relayCount = 30;
    config.relaySeconds = 1;
    config.ackSeconds = 0.2;
    config.fanSeconds = 0.3;
    config.fanSubscribers = {100};
    config.snapshotRuns = 3;
  }
  // Hundreds of clients, each a descriptor here and one in the server.
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // run goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // This must follow the smoke block: min then keeps the smaller count, 50 in a smoke run and at
  // most 2000 otherwise.
  if (!config.simWrapper.empty()) {
    // The wrapped simulator is slow; keep the counts modest.
    config.latencyCount = std::min(config.latencyCount, 2000);
  }

  // Hard bound on the whole run, whatever section hangs; the children die
  // with the harness (Spawn gives them a parent-death signal).
  const bench::Watchdog runBound(30 * 60, [] {
    std::fprintf(stderr, "drivora-bench: the run took over 30 minutes; giving up\n");
    // _Exit skips destructors and exit handlers, which could block on whatever is hanging. Status
    // 3 sets a timeout apart from a failed section (1) and a setup error (2).
    std::_Exit(3);
  });

  // A section returns false and puts the reason in the string when it could not run; its results
  // go into the shared table.
  struct Section {
    const char* name;
    bool (*run)(const bench::Config&, bench::Table*, std::string*);
  };
  // This order is the order of running and of the report; --only selects from it but does not
  // reorder it. The names are what --only is matched against, so keep them in step with the usage
  // text.
  const Section sections[] = {
      {"tick", bench::RunTick},         {"control", bench::RunControl},
      {"fanout", bench::RunFanout},     {"channels", bench::RunChannelFanout},
      {"idle", bench::RunIdle},         {"startup", bench::RunStartup},
      {"broker", bench::RunBroker},     {"estop", bench::RunEStop},
      {"relay", bench::RunRelay},       {"acked", bench::RunAcked},
      {"fan1k", bench::RunFan1k},       {"snapshot", bench::RunSnapshot},
      {"joystick", bench::RunJoystick},
  };
  bench::Table table;
  int failed = 0;
  std::vector<std::string> failures;
  const int64_t start = bench::NowNs();
  for (const Section& s : sections) {
    if (!only.empty() && only.count(s.name) == 0) continue;
    std::fprintf(stderr, "drivora-bench: %s ...\n", s.name);
    std::string error;
    const int64_t t0 = bench::NowNs();
    bool ok = false;
    // An exception counts as this section's failure, with `ok` still false, so the sections after
    // it still run.
    try {
      ok = s.run(config, &table, &error);
    } catch (const std::exception& e) {
      error = std::string("exception: ") + e.what();
    }
    // Progress goes to stderr, which leaves stdout with nothing but the report.
    std::fprintf(stderr, "drivora-bench: %s %s in %.1f s%s%s\n", s.name, ok ? "done" : "FAILED",
                 static_cast<double>(bench::NowNs() - t0) / 1e9, ok ? "" : ": ", ok ? "" : error.c_str());
    if (!ok) {
      ++failed;
      failures.push_back(std::string(s.name) + ": " + error);
      // The failure is noted in the table as well, so a saved report shows which section is absent
      // and why.
      table.Section(std::string(s.name) + ": did not run: " + error);
    }
  }

  std::printf("drivora benchmarks%s: %u cores, %.0f s, logs in %s\n",
              config.smoke ? " (smoke: tiny counts)" : "", std::thread::hardware_concurrency(),
              static_cast<double>(bench::NowNs() - start) / 1e9, config.work.c_str());
  std::printf("Floors run in the same run; ratio = value / floor. Targets are printed, not asserted.\n\n");
  table.Print(stdout);
  // Flushed before the failure list, so the table comes first when stdout and stderr share one
  // destination.
  std::fflush(stdout);
  if (failed != 0) {
    std::fprintf(stderr, "\ndrivora-bench: %d section(s) did not run:\n", failed);
    for (const auto& f : failures) std::fprintf(stderr, "  %s\n", f.c_str());
    return 1;
  }
  return 0;
}
