// main.cpp: ostrel-sim, the simulated robot program. It loads driver-station
// plug-ins, serves the default table instance on the network and shows what
// the robot sees until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlRules.h"
#include "ExtensionLoader.h"
#include "PracticeMatch.h"
#include "RobotView.h"
#include "drivora/version.h"
#include "zelto/server.h"
#include "zelto/token.h"
#include "zelto/zelto.h"

namespace {

constexpr int kExitStartupFailure = 2;  // a usage error included

std::vector<std::string> SplitPathList(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ':'))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The folder the host is installed under: its own folder's parent.
std::filesystem::path InstallPrefix() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path().parent_path();
}

std::string DefaultWebRoot() {
  std::error_code ec;
  auto root = InstallPrefix() / "share" / "ostrel-sim" / "web";
  return std::filesystem::is_directory(root, ec) ? root.string() : std::string();
}

// A plug-in named without a folder ("drivora", "libdrivora.so") is one of the
// installation's; anything with a '/' is a path, "./NAME" included.
std::string ResolveExtension(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const auto folder = InstallPrefix() / OSTREL_PLUGIN_DIR;
  std::error_code ec;
  for (const std::string& file : {name, "lib" + name + ".so", name + ".so"})
    if (std::filesystem::is_regular_file(folder / file, ec)) return (folder / file).string();
  return (folder / name).string();  // the loader's error then says where it looked
}

// Every connection holds a descriptor; the default soft limit (often 1024)
// would cut a large --max-connections short with refusals for want of one.
// Returns the soft limit when it still falls short of that, else 0.
rlim_t RaiseDescriptorLimit(size_t connections) {
  constexpr rlim_t kSpare = 64;  // plug-ins, page files, the log
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = static_cast<rlim_t>(connections) + kSpare;
  if (limit.rlim_cur >= wanted) return 0;
  const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  limit.rlim_cur = std::max(limit.rlim_cur, raised);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur < wanted ? limit.rlim_cur : 0;
}

// Descriptors this process holds open below `limit`: asked one by one, as a
// listing of /proc/self/fd would need a descriptor of its own, which the
// limit may not leave.
long OpenDescriptors(rlim_t limit) {
  long count = 0;
  for (rlim_t fd = 0; fd < limit; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  return count;
}

// The cores this process may run on (its affinity, as taskset or a
// container's cpuset leave it), or all of them when that is unknown.

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ostrel-sim: a simulated robot program. Loads driver-station plug-ins, serves its table\n"
      "on the network (WebSocket and HTTP on one port, with the driver-station page at /)\n"
      "and prints a line whenever the robot's mode, enable, emergency stop or alliance\n"
      "station changes. Runs until SIGINT or SIGTERM; exits 0 then, 2 when it cannot start\n"
      "(a usage error included).",
      "ostrel-sim"};
  std::vector<std::string> extensions;
  std::string listen = "127.0.0.1:" + std::to_string(zelto::kDefaultPort);
  std::string tokenFile;
  std::string webRoot;
  bool quiet = false;
  app.add_option("-e,--extension", extensions,
                 "Plug-in to load (repeatable): a path, or a name alone (drivora) for one installed in\n"
                 "PREFIX/" OSTREL_PLUGIN_DIR
                 ", PREFIX being the folder above this program's. Also read\n"
                 "from OSTREL_EXTENSIONS, separated by ':'; the variable's plug-ins load after these.")
      ->type_name("PATH");
  app.add_option("-l,--listen", listen, "Address and port to serve the table on; port 0 picks a free one.")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--token-file", tokenFile, "File holding an access token every client must present.")
      ->type_name("PATH");
  app.add_option("--web", webRoot,
                 "Folder of the page to serve (default: share/ostrel-sim/web beside the binaries).")
      ->type_name("DIR");
  app.add_flag("-q,--quiet", quiet, "Do not print the robot's state changes.");
  int consoleTimeoutMs = 500;
  app.add_option(
         "--console-timeout-ms", consoleTimeoutMs,
         "How long a console (the page, a client started with --console) may answer nothing before it\n"
         "counts as lost; a lost console that enabled the robot or started a match disables it.")
      ->type_name("MS")
      ->check(CLI::Range(50, 60000))
      ->capture_default_str();
  ostrel::PracticeMatchDurations matchDurations;
  std::string matchAutonomous = ostrel::FormatSeconds(matchDurations.autonomousSeconds);
  std::string matchTeleop = ostrel::FormatSeconds(matchDurations.teleopSeconds);
  app.add_option("--match-autonomous", matchAutonomous, "Length of a practice match's autonomous phase.")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--match-teleop", matchTeleop, "Length of a practice match's teleoperated phase.")
      ->type_name("SECONDS")
      ->capture_default_str();
  const zelto::ServerLimits defaultLimits;
  size_t maxConnections = defaultLimits.maxConnections;
  size_t maxEntries = defaultLimits.maxTableEntries;
  size_t maxTableKiB = defaultLimits.maxTableBytes / 1024;
  // Memory figures as measured on this host: an idle client with the
  // default buffers, and an entry of a short key and a number.
  app.add_option("--max-connections", maxConnections,
                 "Most clients served at once, pages included (with --token-file: clients whose token\n"
                 "was accepted; 16 more may wait to present it). About 16 KiB each while idle, up to\n"
                 "1 MiB more for a client that falls behind.")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{100000}))
      ->capture_default_str();
  app.add_option("--max-entries", maxEntries,
                 "Most entries in the table; about 270 bytes each beside their keys and values.")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{10000000}))
      ->capture_default_str();
  app.add_option("--max-table-kib", maxTableKiB,
                 "Most kibibytes of keys and values in the table, as sent; every new client is sent them\n"
                 "all, and each one that does not read may hold a copy until it is dropped.")
      ->type_name("KIB")
      ->check(CLI::Range(size_t{64}, size_t{1024 * 1024}))
      ->capture_default_str();
  // Half the usable cores leaves the others to the plug-ins' threads, the
  // dispatcher and the publisher. Four at most by default: the most the
  // benchmarks were run with.
  // Four served best on two cores (throughput, CPU per write) and on eight
  // (control latency idle); more raised the flooders' rate and the control
  // loop's latency beside them. docs/performance.md has the figures.
  size_t networkThreads = 4;
  app.add_option("--network-threads", networkThreads, "Threads that serve the clients.")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{64}))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("ostrel-sim ") + DRIVORA_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every other parse error is a start error
    // like the rest, whatever code CLI11 gives it.
    return app.exit(e) == 0 ? 0 : kExitStartupFailure;
  }
  // Checked here rather than by CLI11, whose errors exit with codes of its own.
  std::string matchError;
  if (!ostrel::ParsePhaseSeconds("--match-autonomous", matchAutonomous, &matchDurations.autonomousSeconds,
                                 &matchError) ||
      !ostrel::ParsePhaseSeconds("--match-teleop", matchTeleop, &matchDurations.teleopSeconds, &matchError)) {
    std::cerr << "ostrel-sim: " << matchError << "\n";
    return kExitStartupFailure;
  }

  for (const auto& path : SplitPathList(std::getenv("OSTREL_EXTENSIONS"))) extensions.push_back(path);

  zelto::ServerOptions options;
  if (!zelto::ParseListenAddress(listen, &options.address, &options.port)) {
    std::cerr << "ostrel-sim: --listen expects ADDR:PORT, got '" << listen << "'\n";
    return kExitStartupFailure;
  }
  std::string error;
  if (!tokenFile.empty() && !zelto::ReadTokenFile(tokenFile, &options.token, &error)) {
    std::cerr << "ostrel-sim: " << error << "\n";
    return kExitStartupFailure;
  }
  options.webRoot = webRoot.empty() ? DefaultWebRoot() : webRoot;
  if (!webRoot.empty() && !std::filesystem::is_directory(webRoot)) {
    std::cerr << "ostrel-sim: --web " << webRoot << " is not a folder\n";
    return kExitStartupFailure;
  }
  options.limits.maxConnections = maxConnections;
  options.limits.maxTableEntries = maxEntries;
  options.limits.maxTableBytes = maxTableKiB * 1024;
  options.networkThreads = networkThreads;
  const rlim_t descriptorLimit = RaiseDescriptorLimit(maxConnections + options.limits.maxUnauthenticated);
  options.readOnlyPrefixes.push_back("/ostrel/");
  options.readOnlyPrefixes.push_back("/robot/");
  options.console = ostrel::ConsoleRules(consoleTimeoutMs);
  options.urgentWrite = ostrel::IsUrgentWrite;

  // Every thread started from here on, the plug-ins' included, inherits this
  // mask; the signals are taken by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The instance's threads start here, after the mask.
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  options.settledReason = [inst](const std::string& key, const zelto::Value& written,
                                 const zelto::Value& settled) {
    return ostrel::SettledReason(inst, key, written, settled);
  };
  ostrel::RobotView view(inst, !quiet);
  view.Start();

  ostrel::ExtensionLoader loader;
  for (const auto& path : extensions) {
    if (!loader.Load(ResolveExtension(path), &error)) {
      std::cerr << "ostrel-sim: " << error << "\n";
      return kExitStartupFailure;
    }
  }

  // Started before the server, so the first client already finds its entries.
  ostrel::PracticeMatch match(inst, matchDurations);
  match.Start();

  zelto::Server server(inst, options);
  if (!server.Start(&error)) {
    std::cerr << "ostrel-sim: " << error << "\n";
    return kExitStartupFailure;
  }
  if (descriptorLimit != 0) {
    // Each client takes one descriptor; what the host holds once serving
    // (plug-ins, network threads, the listener and its spare) is not theirs.
    const long open = OpenDescriptors(descriptorLimit);
    const long free = static_cast<long>(descriptorLimit) - open;
    const size_t slots = maxConnections + (options.token.empty() ? 0 : options.limits.maxUnauthenticated);
    if (free <= 0) {
      std::cerr << "ostrel-sim: only " << descriptorLimit << " file descriptors allowed, and starting took "
                << open << ": no client could connect (raise the limit, e.g. ulimit -n)\n";
      return kExitStartupFailure;
    }
    if (static_cast<size_t>(free) < slots)
      std::cerr << "ostrel-sim: only " << descriptorLimit
                << " file descriptors allowed; clients beyond about " << free << " get 503\n";
  }
  if (!zelto::IsLoopbackAddress(options.address) && options.token.empty()) {
    std::cerr << "ostrel-sim: warning: listening on " << options.address
              << " beyond loopback without an access token: anyone who reaches this port can enable the robot"
                 " (use --token-file)\n";
  }
  // Scripts wait for the first line; the second is what clients connect to.
  const bool v6 = options.address.find(':') != std::string::npos;
  const std::string hostPort =
      (v6 ? "[" : "") + options.address + (v6 ? "]:" : ":") + std::to_string(server.GetPort());
  std::cout << "ostrel-sim: listening on http://" << hostPort << "/\n"
            << "ostrel-sim: WebSocket endpoint ws://" << hostPort << zelto::kWebSocketPath << std::endl;

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  std::cout << "ostrel-sim: stopping (" << (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") << ")"
            << std::endl;

  // While the plug-ins are still loaded, so a running match disables the
  // robot, and while clients are connected, so they see it end: the server
  // sends them what the match wrote before it closes them.
  match.Stop();
  // Before the plug-ins, so no client write arrives while they unload.
  server.Stop();
  loader.UnloadAll();
  view.Stop();
  return 0;
}
