// ChannelFanout.cpp: section 4 again with the subscribers speaking the
// channel protocol (foxglove.websocket.v1), each subscribed to every key the
// writer writes, beside our own clients' figures from section 4.
//
// The keys exist before the subscribers connect, so each is advertised at
// once and every later write reaches every subscriber as one message.
#include <charconv>
#include <cstdio>
#include <map>

#include "Clock.h"
#include "Common.h"
#include "FanoutWriter.h"

namespace bench {

namespace {

// The writer cycles through this many keys, so a given key is rewritten once every 8000 writes.
// Subscribe waits for exactly this many ids before it subscribes.
constexpr int64_t kChannelKeys = 8000;
constexpr const char* kChannelPrefix = "/bench/chan/";

// The channel ids of the advertised topics under kChannelPrefix, from one
// advertise frame (the server writes each channel's id before its topic).
void ReadAdvertise(const std::string& frame, std::vector<uint32_t>* ids) {
  const std::string idKey = "{\"id\":", topicKey = ",\"topic\":\"";
  // The search resumes one character after the last match, so a rejected candidate does not end
  // the scan of the frame.
  for (size_t at = frame.find(idKey); at != std::string::npos; at = frame.find(idKey, at + 1)) {
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(frame.data() + at + idKey.size(), frame.data() + frame.size(), id);
    if (ec != std::errc()) continue;
    const size_t topic = static_cast<size_t>(end - frame.data());
    // An id counts only when the topic follows it directly; any other id field in the frame is
    // passed over. For example {"id":17,"topic":"/bench/chan/5" yields 17.
    if (frame.compare(topic, topicKey.size(), topicKey) != 0) continue;
    if (frame.compare(topic + topicKey.size(), std::char_traits<char>::length(kChannelPrefix),
                      kChannelPrefix) == 0)
      ids->push_back(id);
  }
}

// Connects a subscriber of every key under kChannelPrefix.
bool Subscribe(WsClient* c, uint16_t port, std::string* error) {
  if (!c->Connect(port, "/", error, "foxglove.websocket.v1")) return false;
  std::vector<uint32_t> ids;
  std::string frame;
  const int64_t deadline = NowNs() + 10'000'000'000;
  // The topics may be spread over several advertise frames, so ids pile up across them; frames of
  // other kinds are read and dropped.
  while (static_cast<int64_t>(ids.size()) < kChannelKeys) {
    if (NowNs() > deadline || !c->Receive(&frame)) {
      *error = "channel fan-out: not every key was advertised";
      return false;
    }
    if (frame.find("\"op\":\"advertise\"") != std::string::npos) ReadAdvertise(frame, &ids);
  }
  // The subscriptions go out in batches of 1000, so 8000 ids make 8 messages. The subscription id
  // is the index i, which runs on across batches (the second starts at 1000) and so stays unique
  // on the connection.
  for (size_t start = 0; start < ids.size(); start += 1000) {
    std::string m = "{\"op\":\"subscribe\",\"subscriptions\":[";
    for (size_t i = start; i < std::min(ids.size(), start + 1000); ++i)
      m += (i > start ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
           ",\"channelId\":" + std::to_string(ids[i]) + "}";
    if (!c->Send(m + "]}")) {
      *error = "channel fan-out: subscribe failed";
      return false;
    }
  }
  return true;
}

bool ChannelFanout(const Config& config, uint16_t port, pid_t serverPid, int clients, FanoutResult* out,
                   std::string* error) {
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<WsClient>> conns;
  std::atomic<bool> abort{false};
  auto abortAll = [&] {
    abort.store(true);
    for (auto& c : conns) c->Abort();
  };
  Watchdog watchdog(config.fanoutSeconds + 90, abortAll);
  // Declared after subs, conns and the watchdog, so it runs before they are destroyed on every
  // return. The reading threads hold raw pointers into subs and conns and must be joined while
  // both still exist.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    abortAll();
    for (auto& s : subs)
      if (s->thread.joinable()) s->thread.join();
  }};

  auto writer = std::make_unique<WsClient>();
  if (!ConnectZelto(writer.get(), port, nullptr, error)) return false;
  // Each key is acknowledged before the next is written, so all exist when the first subscriber
  // connects. The starting value -1 lies outside the sequence numbers, which lets the readers
  // below tell it from a measured write.
  for (int64_t k = 0; k < kChannelKeys; ++k)
    if (!SetAndAck(writer.get(), kChannelPrefix + std::to_string(k), "double", "-1", k, error)) return false;

  for (int i = 0; i < clients; ++i) {
    auto conn = std::make_unique<WsClient>();
    if (!Subscribe(conn.get(), port, error)) return false;
    auto sub = std::make_unique<Subscriber>();
    Subscriber* s = sub.get();
    WsClient* c = conn.get();
    // Binary message frames: opcode, subscription, time (13 bytes), then
    // {"value":N}.
    sub->thread = std::thread([s, c] {
      std::string frame;
      int64_t local = -1;
      while (c->Receive(&frame)) {
        // The 13 header bytes and the 9 characters of {"value": put the number at offset 22, so a
        // frame with at least one digit has 23 bytes or more.
        if (frame.size() < 23 || frame[0] != '\x01') continue;
        double v = -1;
        std::from_chars(frame.data() + 22, frame.data() + frame.size(), v);
        // Drops the keys' starting value -1, and also text that did not parse, because from_chars
        // then leaves v at -1.
        if (v < 0) continue;
        // The maximum keeps the published sequence from going backwards if messages of different
        // keys arrive out of order. Only this thread writes maxSeq, so a plain store is enough.
        local = std::max(local, static_cast<int64_t>(v));
        s->count.fetch_add(1, std::memory_order_relaxed);
        s->maxSeq.store(local, std::memory_order_relaxed);
      }
    });
    conns.push_back(std::move(conn));
    subs.push_back(std::move(sub));
  }

  // Moving the unique_ptr hands over ownership but leaves the object in place, so w stays valid
  // for the drain thread and for send. Being in conns also puts the writer within reach of
  // abortAll.
  WsClient* w = writer.get();
  conns.push_back(std::move(writer));
  auto drain = std::make_unique<Subscriber>();
  // Reads and discards whatever the server sends the writer, so that those frames do not pile up
  // while the writer only sends.
  drain->thread = std::thread([w] {
    std::string frame;
    while (w->Receive(&frame)) {
    }
  });
  std::string message;
  auto send = [&](int64_t seq) {
    // The value is the running sequence number and the key is its remainder: seq 8005 writes 8005
    // to /bench/chan/5. No id is given, since nothing here waits for an ack.
    message = SetMessage(kChannelPrefix + std::to_string(seq % kChannelKeys), "double", std::to_string(seq));
    return w->Send(message);
  };
  const bool ok = DriveWriter(
      config, serverPid, subs, kChannelKeys, send, [] {}, abort, out, error);
  // The drain thread leaves its loop only when Receive fails, so the connections are aborted
  // before the join. The subscriber threads are joined by cleanup on return.
  abortAll();
  if (drain->thread.joinable()) drain->thread.join();
  return ok;
}

}  // namespace

bool RunChannelFanout(const Config& config, Table* table, std::string* error) {
  table->Section(
      "4b. fan-out to channel-protocol subscribers of every key, beside our own clients (section 4)");
  for (int clients : config.fanoutClients) {
    // With the default counts 1, 10 and 50 this runs the first two; 10 clients already hold 80000
    // subscriptions together.
    if (clients > 10) continue;  // each holds a subscription per key
    FanoutResult c;
    Sim sim;
    if (!StartSim(config, "", "channels-" + std::to_string(clients), &sim, error)) return false;
    if (!ChannelFanout(config, sim.port, sim.process.pid(), clients, &c, error)) return false;
    if (!sim.process.Stop()) {
      *error = "channel fan-out: ostrel-sim did not stop cleanly";
      return false;
    }
    // -1 means that no figure of our own clients exists for this client count; the row then shows
    // a dash in place of the figure and the ratio.
    double ours = -1, oursCpu = -1;
    for (const auto& [n, rate] : Figures().fanoutRate)
      if (n == clients) ours = rate;
    for (const auto& [n, cpu] : Figures().fanoutCpuUs)
      if (n == clients) oursCpu = cpu;
    const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    table->Add({"channel fan-out " + n + ": updates/s received by each", Fmt(c.ratePerClient, 0),
                ours < 0 ? "-" : Fmt(ours, 0), ours < 0 ? "-" : Ratio(c.ratePerClient, ours),
                std::string(">= our client's; slowest ") + Fmt(c.minRatePerClient, 0) +
                    (c.complete ? "" : ", NOT all delivered")});
    table->Add({"channel fan-out " + n + ": server CPU per update", Fmt(c.cpuUsPerWrite, 2, "us"),
                oursCpu < 0 ? "-" : Fmt(oursCpu, 2, "us"),
                oursCpu < 0 ? "-" : Ratio(c.cpuUsPerWrite, oursCpu),
                "<= our client's; " + std::to_string(c.writes) + " writes"});
  }
  return true;
}

}  // namespace bench
