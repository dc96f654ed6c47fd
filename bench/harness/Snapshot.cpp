// Snapshot.cpp: 13. a table filled to its entry limit; the time from a new
// client's hello to the whole snapshot received, beside the bare Beast
// server sending a frame of the same size; and the server's resident memory
// before and after the snapshots.
#include <fstream>

#include "Clock.h"
#include "EndToEnd.h"
#include "Frames.h"

namespace bench {

namespace {

// VmRSS (resident now) in KiB from /proc/PID/status; -1 when unknown.
int64_t ReadRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

size_t CountEntries(std::string_view frame) {
  size_t n = 0;
  for (size_t at = 0; (at = frame.find("\"key\":", at)) != std::string_view::npos; at += 6) ++n;
  return n;
}

// Fills the table with doubles under /bench/snap/ until it holds `entries`
// or is full (256 to a set, each acknowledged). The host adds entries of its
// own as it starts, so a first snapshot's count may be short; the table's
// limit is what stops the filling then.
bool Fill(const Endpoint& ep, int entries, std::string* error) {
  RawConn c(Proto::kWs);
  std::string snapshot;
  if (!ConnectClient(ep, &c, "filler", error, &snapshot)) return false;
  const int have = static_cast<int>(CountEntries(snapshot));
  bool full = false;
  int next = 0;
  for (int64_t id = 1; !full && have + next < entries; ++id) {
    std::string m = R"({"type":"set","id":)" + std::to_string(id) + R"(,"entries":[)";
    for (int i = 0; i < 256 && have + next < entries; ++i, ++next) {
      char key[64];
      std::snprintf(key, sizeof key, "/bench/snap/%05d", next);
      if (i) m += ',';
      m += R"({"key":")";
      m += key;
      m += R"(","kind":"double","value":)" + std::to_string(next * 1.25) + "}";
    }
    m += "]}";
    c.SendText(m);
    std::string refused;
    if (!c.WaitFor(
            [&](const Msg& msg) {
              if (msg.kind != Msg::kText) return false;
              const std::string_view type = TypeOf(msg.payload);
              if (type == "error") {
                if (msg.payload.find("\"table_full\"") != std::string_view::npos) {
                  full = true;
                } else if (refused.empty()) {
                  refused = std::string(msg.payload.substr(0, 200));
                }
              }
              return type == "ack" && IdOf(msg.payload) == id;
            },
            10000, error))
      return false;
    if (!refused.empty()) {
      *error = "filling the table: " + refused;
      return false;
    }
  }
  return true;
}

struct SnapResult {
  std::vector<double> ms;
  size_t bytes = 0, entries = 0;
  int64_t rssBeforeKiB = 0, rssAfterKiB = 0;
};

// One fresh client per snapshot: connect and upgrade, then timed from the
// request (hello, or the floor's 'z') to the whole frame read.
bool TimeSnapshots(const Config& config, const Endpoint& ep, size_t floorBytes, SnapResult* out,
                   std::string* error) {
  SleepSeconds(0.2);
  out->rssBeforeKiB = ReadRssKiB(ep.pid());
  for (int run = 0; run < config.snapshotRuns; ++run) {
    RawConn c(Proto::kWs);
    if (!c.Connect(ep.port, ep.server == Server::kHost ? "/zelto" : "/", error)) return false;
    const int64_t t0 = NowNs();
    if (ep.server == Server::kHost) {
      c.SendText(R"({"type":"hello","version":1,"name":"drivora-bench"})");
    } else {
      c.SendText("z" + std::to_string(floorBytes));
    }
    int64_t at = 0;
    if (!c.WaitFor(
            [&](const Msg& m) {
              if (m.kind != Msg::kText) return false;
              at = m.at;
              out->bytes = m.payload.size();
              if (ep.server == Server::kHost) out->entries = CountEntries(m.payload);
              return true;
            },
            10000, error)) {
      *error = "snapshot " + std::to_string(run) + ": " + *error;
      return false;
    }
    out->ms.push_back(static_cast<double>(at - t0) / 1e6);
  }
  SleepSeconds(0.2);
  out->rssAfterKiB = ReadRssKiB(ep.pid());
  return true;
}

std::string MiB(int64_t kib) { return Fmt(static_cast<double>(kib) / 1024.0, 2, "MiB"); }

}  // namespace

bool RunSnapshot(const Config& config, Table* table, std::string* error) {
  SnapResult host, floor;
  {
    Endpoint ep;
    if (!StartEndpoint(config, Server::kHost, "snapshot", 4, &ep, error)) return false;
    if (!Fill(ep, config.snapshotEntries, error)) return false;
    if (!TimeSnapshots(config, ep, 0, &host, error)) return false;
    if (!ep.Stop(error)) return false;
  }
  {
    Endpoint ep;
    if (!StartEndpoint(config, Server::kFloor, "snapshot-floor", 4, &ep, error)) return false;
    if (!TimeSnapshots(config, ep, host.bytes, &floor, error)) return false;
    ep.Stop(error);
  }
  const Summary s = Summarize(host.ms), f = Summarize(floor.ms);
  const std::string runs = std::to_string(config.snapshotRuns);
  table->Section("13. snapshot of a full table (" + std::to_string(host.entries) + " entries, " +
                 Fmt(static_cast<double>(host.bytes) / 1024.0, 0, "KiB") +
                 "): a new client's hello -> the whole snapshot received (end to end), " + runs +
                 " clients one after another, vs a bare Beast server sending a frame of the same size");
  table->Add({"snapshot: hello -> received, p50", Fmt(s.p50, 2, "ms"), Fmt(f.p50, 2, "ms"),
              Ratio(s.p50, f.p50), "n=" + runs});
  table->Add({"snapshot: hello -> received, first (encodes the table)", Fmt(host.ms.front(), 2, "ms"),
              Fmt(floor.ms.front(), 2, "ms"), Ratio(host.ms.front(), floor.ms.front()), ""});
  table->Add({"snapshot: hello -> received, max", Fmt(s.max, 2, "ms"), Fmt(f.max, 2, "ms"),
              Ratio(s.max, f.max), ""});
  table->Add({"server RSS before the " + runs + " snapshots", MiB(host.rssBeforeKiB), MiB(floor.rssBeforeKiB),
              Ratio(static_cast<double>(host.rssBeforeKiB), static_cast<double>(floor.rssBeforeKiB)),
              "VmRSS; the table filled"});
  table->Add({"server RSS after the " + runs + " snapshots", MiB(host.rssAfterKiB), MiB(floor.rssAfterKiB),
              Ratio(static_cast<double>(host.rssAfterKiB), static_cast<double>(floor.rssAfterKiB)),
              "grew " + MiB(host.rssAfterKiB - host.rssBeforeKiB) + " (floor " +
                  MiB(floor.rssAfterKiB - floor.rssBeforeKiB) + ")"});
  return true;
}

}  // namespace bench
