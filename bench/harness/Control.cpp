// Control.cpp: control latency (a client's write of "enabled?" to the HAL's
// enabled setter in the host), the write-back round trip ("station" 5 out,
// the corrected 3 back) and start-up, each beside its bare Beast floor.
#include <nlohmann/json.hpp>

#include "Clock.h"
#include "Common.h"
#include "Frames.h"
#include "ostrelHal/DriverStation.h"
#include "probe/ProbeFile.h"

namespace bench {

namespace {

constexpr const char* kEnabled = control::kEnabled.key;
constexpr const char* kStation = control::kStation.key;
// The host publishes the HAL's state here after the setter was called.
constexpr const char* kHostEnabled = "/ostrel/driver_station/enabled";

// The frame scanner must read what a JSON parser reads.
bool ScannerAgrees(const std::string& snapshot, std::string* error) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line tests.
  const auto doc = nlohmann::json::parse(snapshot, nullptr, false);
  if (doc.is_discarded() || !doc.contains("entries")) {
    *error = "the snapshot is not JSON with entries";
    return false;
  }
  size_t checked = 0;
  for (const auto& e : doc["entries"]) {
    const auto raw = FindValue(snapshot, e["key"].get<std::string>());
    // Both sides are compared as parsed JSON, so a difference in number formatting alone does not
    // count as a misreading.
    if (!raw || nlohmann::json::parse(*raw, nullptr, false) != e["value"]) {
      *error = "the frame scanner misreads " + e["key"].get<std::string>() + " in " + snapshot.substr(0, 300);
      return false;
    }
    ++checked;
  }
  // Without a minimum, a snapshot with an empty entries list would pass with nothing compared.
  if (checked < 8) {
    *error = "the snapshot holds " + std::to_string(checked) + " entries";
    return false;
  }
  return true;
}

// Receives until a frame satisfies pred; false when the connection ends.
template <typename Pred>
bool ReceiveUntil(WsClient* client, Pred pred, std::string* frame) {
  // Frames that fail the test are overwritten by the next one; on success the matching frame is
  // left in *frame.
  while (client->Receive(frame))
    if (pred(*frame)) return true;
  return false;
}

// One element per counted message, in microseconds; the warm-up messages are left out.
struct FloorFigures {
  std::vector<double> oneWayUs, roundTripUs;
};

// The bare floor: the same messages to a minimal Beast server in this
// process; one-way from the time the server stamps on reading, and the echo
// round trip.
bool MeasureFloor(int count, const std::string& sample, FloorFigures* out, std::string* error) {
  FloorServer server;
  if (!server.Start(error)) return false;
  WsClient client;
  Watchdog watchdog(60, [&] { client.Abort(); });
  if (!client.Connect(server.Port(), "/", error)) return false;
  // Swaps the first character and keeps the length, so both floor measurements send messages of
  // the same size. The sample must not be empty, as substr(1) would throw.
  const std::string oneWay = "o" + sample.substr(1);
  std::string reply;
  // The first twentieth, but at least 10, is sent and not counted: a count of 2000 gives 100
  // warm-up messages, a count of 100 gives 10.
  const int warm = std::max(10, count / 20);
  for (int i = 0; i < warm + count; ++i) {
    const int64_t t = NowNs();
    if (!client.Send(oneWay) || !client.Receive(&reply)) {
      *error = "floor one-way: connection lost";
      return false;
    }
    // The reply is the server's time stamp in nanoseconds on the same clock as t, so the way back
    // is not part of the figure. A difference of 25000 is stored as 25 us.
    if (i >= warm) out->oneWayUs.push_back(static_cast<double>(std::stoll(reply) - t) / 1e3);
  }
  for (int i = 0; i < warm + count; ++i) {
    const int64_t t = NowNs();
    if (!client.Send(sample) || !client.Receive(&reply)) {
      *error = "floor echo: connection lost";
      return false;
    }
    const int64_t t1 = NowNs();
    if (i >= warm) out->roundTripUs.push_back(static_cast<double>(t1 - t) / 1e3);
  }
  client.Close();
  server.Stop();
  return true;
}

// The targets are only text for the last column and are not tested here. The max row uses that
// column for the sample count.
void AddLatencyRows(Table* table, const std::string& what, const Summary& s, const Summary& f,
                    const std::string& p50Target, const std::string& p99Target) {
  table->Add({what + " p50", Fmt(s.p50, 1, "us"), Fmt(f.p50, 1, "us"), Ratio(s.p50, f.p50), p50Target});
  table->Add({what + " p99", Fmt(s.p99, 1, "us"), Fmt(f.p99, 1, "us"), Ratio(s.p99, f.p99), p99Target});
  table->Add({what + " max", Fmt(s.max, 1, "us"), Fmt(f.max, 1, "us"), Ratio(s.max, f.max),
              "n=" + std::to_string(s.n)});
}

}  // namespace

// The client only notes when it sent each write; the latencies are worked out after the simulator
// has ended, by matching those times with the setter calls in the probe's record. The round trips
// are timed wholly at the client, and the floor is measured last, when the simulator no longer
// competes for the processor.
bool RunControl(const Config& config, Table* table, std::string* error) {
  Sim sim;
  if (!StartSim(config, config.work + "/control.probe", "control", &sim, error)) return false;
  WsClient client;
  Watchdog watchdog(config.simWrapper.empty() ? 120 : 1800, [&] { client.Abort(); });
  std::string snapshot;
  if (!ConnectZelto(&client, sim.port, &snapshot, error)) return false;
  if (!ScannerAgrees(snapshot, error)) return false;

  // Control latency: enabled? true and false in turn, each awaited until the
  // host's view of the HAL shows it.
  const int warm = std::max(10, config.latencyCount / 20);
  std::vector<int64_t> sentAt;
  std::vector<bool> sentValue;
  const std::string setTrue = SetMessage(kEnabled, "boolean", "true");
  const std::string setFalse = SetMessage(kEnabled, "boolean", "false");
  std::string frame;
  for (int i = 0; i < warm + config.latencyCount; ++i) {
    // Alternating makes each write differ from the one before, so the awaited value cannot be left
    // over from the previous round.
    const bool v = i % 2 == 0;
    // Stamped before the send, so the client's own sending is part of the latency.
    const int64_t t = NowNs();
    if (!client.Send(v ? setTrue : setFalse)) {
      *error = "control latency: send failed";
      return false;
    }
    // Waiting here keeps one write in flight at a time, so a later write cannot replace this one
    // before the host has acted on it.
    if (!ReceiveUntil(
            &client, [&](const std::string& f) { return ValueIs(f, kHostEnabled, v ? "true" : "false"); },
            &frame)) {
      *error = "control latency: the host never showed write " + std::to_string(i);
      return false;
    }
    // sentAt and sentValue grow together; the matching below relies on equal indexes.
    if (i >= warm) {
      sentAt.push_back(t);
      sentValue.push_back(v);
    }
  }

  // Write-back round trip: a valid 1 (acknowledged) so that every 5 changes
  // the entry, then 5, timed until the plug-in's corrected 3 arrives.
  std::vector<double> roundTripUs;
  const std::string setFive = SetMessage(kStation, "double", "5");
  for (int i = 0; i < warm + config.roundTripCount; ++i) {
    // The id differs in each round, so an ack from an earlier round cannot be taken for this one.
    // The clock starts only after the ack, which keeps this preparing write out of the measured
    // time.
    if (!SetAndAck(&client, kStation, "double", "1", 1000000 + i, error)) return false;
    const int64_t t = NowNs();
    if (!client.Send(setFive)) {
      *error = "round trip: send failed";
      return false;
    }
    if (!ReceiveUntil(
            &client, [&](const std::string& f) { return NumberIs(f, kStation, control::kStation.max); },
            &frame)) {
      *error = "round trip: no corrected station after write " + std::to_string(i);
      return false;
    }
    const int64_t t1 = NowNs();
    if (i >= warm) roundTripUs.push_back(static_cast<double>(t1 - t) / 1e3);
  }
  client.Close();
  // The simulator is stopped before the probe's file is read, so the record is no longer being
  // written when the matching starts.
  if (!sim.process.Stop()) {
    *error = "control: ostrel-sim did not stop cleanly";
    return false;
  }

  std::vector<probe::Event> events;
  uint64_t dropped = 0;
  if (!probe::ReadFile(sim.probeOut, &events, &dropped, error)) return false;
  // Each write's latency ends at the first enabled-setter call with its value
  // after it was sent.
  std::vector<double> latencyUs;
  size_t j = 0;
  for (size_t i = 0; i < sentAt.size(); ++i) {
    // j only moves forward, as the writes are in the order they were sent. For a true sent at 1000
    // ns and calls true at 900, false at 1300 and true at 1600, the first is too early and the
    // second has the wrong value; the third gives 600 ns, stored as 0.6 us.
    while (j < events.size() && !(events[j].call == HALSIM_DS_ENABLED && events[j].monotonicNs >= sentAt[i] &&
                                  (events[j].intValue != 0) == sentValue[i]))
      ++j;
    if (j == events.size()) {
      *error =
          "control latency: no enabled-setter call for write " + std::to_string(i) + " in the probe's record";
      return false;
    }
    latencyUs.push_back(static_cast<double>(events[j].monotonicNs - sentAt[i]) / 1e3);
    // Steps past the matched call, so that one call cannot end the latency of two writes.
    ++j;
  }

  FloorFigures floor;
  // Uses the same text as the measured write, so the floor carries a message of equal length.
  if (!MeasureFloor(config.latencyCount, setTrue, &floor, error)) return false;

  const Summary lat = Summarize(latencyUs);
  const Summary fOne = Summarize(floor.oneWayUs);
  table->Section(
      "2. control latency: client sends enabled? -> HAL enabled setter in the host (probe, CLOCK_MONOTONIC)"
      " vs bare Beast one-way");
  // The first target is computed from this run's own floor: a floor p50 of 20 us puts 60 us in the
  // text.
  AddLatencyRows(table, "control latency", lat, fOne, "<= 3x floor (" + Fmt(3 * fOne.p50, 1, "us") + ")",
                 "< 1000 us, and below the broker's");
  Figures().controlP50Us = lat.p50;
  Figures().controlP99Us = lat.p99;
  Figures().controlMaxUs = lat.max;
  Figures().floorOneWayP50Us = fOne.p50;
  Figures().floorOneWayP99Us = fOne.p99;
  Figures().floorOneWayMaxUs = fOne.max;

  const Summary rt = Summarize(roundTripUs);
  const Summary fRt = Summarize(floor.roundTripUs);
  table->Section(
      "3. write-back round trip: station 5 sent -> update with the corrected 3 received vs bare Beast echo");
  AddLatencyRows(table, "write-back round trip", rt, fRt, "", "");
  // A dropped setter call would match its write to a later call of the same value, or to none, so
  // readers of the table need to know of any loss.
  if (dropped != 0) table->Note("probe dropped " + std::to_string(dropped) + " events");
  return true;
}

// Each run starts the simulator and then the floor server, so both medians come from the same
// stretch of time. The simulator is spawned directly and not through StartSim, so neither a
// wrapper nor the probe adds to its start-up.
bool RunStartup(const Config& config, Table* table, std::string* error) {
  std::vector<double> simMs, floorMs;
  for (int run = 0; run < config.startupRuns; ++run) {
    {
      ChildProcess process;
      // Taken before Spawn, so that creating the process counts too; the floor below is timed in
      // the same way.
      const int64_t t0 = NowNs();
      if (!process.Spawn({config.sim, "--extension", config.plugin, "--listen", "127.0.0.1:0", "--quiet"}, {},
                         config.work + "/startup.stderr", error))
        return false;
      const uint16_t port = process.WaitForListening(10000, error);
      if (port == 0) return false;
      WsClient client;
      Watchdog watchdog(10, [&] { client.Abort(); });
      std::string snapshot;
      if (!ConnectZelto(&client, port, &snapshot, error)) return false;
      // The eight control entries, in the snapshot or in updates after it.
      std::vector<std::string> keys(std::begin(control::kKeys), std::end(control::kKeys));
      std::string frame = snapshot;
      for (;;) {
        // The first pass examines the snapshot, later ones the frames after it. Found keys leave
        // the list, so with six in the snapshot the loop ends once updates have brought the other
        // two.
        std::erase_if(keys, [&](const std::string& k) { return FindValue(frame, k).has_value(); });
        if (keys.empty()) break;
        if (!client.Receive(&frame)) {
          *error = "start-up: the control entries did not all arrive";
          return false;
        }
      }
      const int64_t t1 = NowNs();
      simMs.push_back(static_cast<double>(t1 - t0) / 1e6);
      client.Close();
      if (!process.Stop()) {
        *error = "start-up: ostrel-sim did not stop cleanly";
        return false;
      }
    }
    {
      ChildProcess process;
      const int64_t t0 = NowNs();
      uint16_t port = 0;
      if (!StartFloorProcess(config, "startup-floor", &process, &port, error)) return false;
      WsClient client;
      Watchdog watchdog(10, [&] { client.Abort(); });
      std::string reply;
      if (!client.Connect(port, "/", error) || !client.Send("hello") || !client.Receive(&reply)) {
        // A failed Connect reports its own reason, which is kept; the general text is for a Send
        // or Receive that fails without one.
        if (error->empty()) *error = "start-up floor: no echo";
        return false;
      }
      floorMs.push_back(static_cast<double>(NowNs() - t0) / 1e6);
      client.Close();
      process.Stop();
    }
  }
  // The median keeps one slow start from shifting the main row; the slowest run has a row of its
  // own.
  const double s = Median(simMs), f = Median(floorMs);
  table->Section(
      "6. start-up: exec of ostrel-sim -> a client holds the eight control entries"
      " vs exec of a bare Beast server -> first echo");
  table->Add({"start-up, median of " + std::to_string(config.startupRuns), Fmt(s, 2, "ms"), Fmt(f, 2, "ms"),
              Ratio(s, f), "< 50 ms"});
  table->Add({"start-up, slowest", Fmt(Summarize(simMs).max, 2, "ms"), Fmt(Summarize(floorMs).max, 2, "ms"),
              Ratio(Summarize(simMs).max, Summarize(floorMs).max), ""});
  return true;
}

}  // namespace bench
