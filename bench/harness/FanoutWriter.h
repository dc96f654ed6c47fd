// FanoutWriter.h: what every fan-out scenario shares, whatever its
// transport (ostrel-sim and the bare Beast server over WebSocket, the broker
// over MQTT): the subscribers' counters and the writer's flow control.
//
// Flow control, the same for every server: the writer stays at most kWindow
// messages ahead of the slowest subscriber, so no server's queues grow
// without bound and the figure is the rate the server sustains.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Common.h"

namespace bench {

inline constexpr int64_t kWindow = 4000;

struct FanoutResult {
  double ratePerClient = 0;     // mean over subscribers, updates/s
  double minRatePerClient = 0;  // the slowest subscriber
  int64_t writes = 0;
  double seconds = 0;
  double cpuUsPerWrite = 0;  // server CPU (stat utime+stime) per write
  bool complete = true;      // every subscriber got every write
};

// One subscriber's receipts: written by its own receiving thread, read by the
// writer, hence atomic.
struct Subscriber {
  std::atomic<int64_t> maxSeq{-1};
  std::atomic<int64_t> count{0};
  std::thread thread;
};

inline int64_t MinSeen(const std::vector<std::unique_ptr<Subscriber>>& subs) {
  int64_t m = INT64_MAX;
  for (const auto& s : subs) m = std::min(m, s->maxSeq.load(std::memory_order_relaxed));
  return m;
}

inline bool WaitSeen(const std::vector<std::unique_ptr<Subscriber>>& subs, int64_t seq, double seconds,
                     const std::atomic<bool>& abort) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
  while (MinSeen(subs) < seq) {
    if (NowNs() > deadline || abort.load()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The measured part, common to every transport: warm-up, then writes within
// the window for `seconds`, then waits for the subscribers to catch up.
template <typename SendFn, typename PumpFn>
bool DriveWriter(const Config& config, pid_t serverPid, const std::vector<std::unique_ptr<Subscriber>>& subs,
                 int64_t warmWrites, SendFn&& send, PumpFn&& pump, const std::atomic<bool>& abort,
                 FanoutResult* out, std::string* error) {
  int64_t seq = 0;
  auto writeWithin = [&](int64_t endSeq, int64_t deadlineNs) {
    while (seq < endSeq && NowNs() < deadlineNs && !abort.load()) {
      if (seq - MinSeen(subs) > kWindow) {
        pump();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (!send(seq)) return false;
      ++seq;
    }
    pump();
    return true;
  };
  const int64_t warmDeadline = NowNs() + 20'000'000'000;
  if (!writeWithin(warmWrites, warmDeadline) || !WaitSeen(subs, warmWrites - 1, 20, abort)) {
    *error = "fan-out: the warm-up writes did not all arrive";
    return false;
  }
  std::vector<int64_t> c0;
  for (const auto& s : subs) c0.push_back(s->count.load());
  const CpuTime cpu0 = ReadCpuTime(serverPid);
  const int64_t t0 = NowNs();
  // Bounded in count as well as in time.
  if (!writeWithin(warmWrites + 50'000'000, t0 + static_cast<int64_t>(config.fanoutSeconds * 1e9))) {
    *error = "fan-out: the writer's connection was lost";
    return false;
  }
  const int64_t last = seq - 1;
  if (!WaitSeen(subs, last, 20, abort)) {
    *error = "fan-out: the subscribers did not catch up";
    return false;
  }
  const int64_t t1 = NowNs();
  const CpuTime cpu1 = ReadCpuTime(serverPid);
  out->writes = seq - warmWrites;
  out->seconds = static_cast<double>(t1 - t0) / 1e9;
  double sum = 0, min = 1e300;
  for (size_t i = 0; i < subs.size(); ++i) {
    const int64_t got = subs[i]->count.load() - c0[i];
    if (got < out->writes) out->complete = false;
    const double rate = static_cast<double>(got) / out->seconds;
    sum += rate;
    min = std::min(min, rate);
  }
  out->ratePerClient = sum / static_cast<double>(subs.size());
  out->minRatePerClient = min;
  out->cpuUsPerWrite = (cpu1.statSeconds - cpu0.statSeconds) * 1e6 / static_cast<double>(out->writes);
  return true;
}

}  // namespace bench
