// FanOut.cpp: the sinks, the feed's sleep and the encoding of a round.
#include "net/FanOut.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "net/MessageCodec.h"

namespace zelto::net {

std::vector<Change> LatestChanges(const std::vector<Change>& batch) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) last[batch[i].key] = i;
  std::vector<Change> latest;
  latest.reserve(last.size());
  for (size_t i = 0; i < batch.size(); ++i)
    if (last[batch[i].key] == i && batch[i].value) latest.push_back(batch[i]);
  return latest;
}

void FanOut::SetFeed(uint32_t subscription) {
  drivora::MutexLock lock(m_mutex);
  m_feed = subscription;
  // Asleep from the start, with the keys not counted yet: the first client
  // wakes it and has them counted.
  if (m_sinks.empty()) SetSubscriberActive(m_inst, m_feed, false);
}

void FanOut::SleepFeedLocked() {
  // The version first: a change made after it is either still batched (the
  // feed was active) or makes the version differ when the feed wakes; read
  // after, a change made in between would reach neither.
  m_sleptAtVersion = GetTableVersion(m_inst);
  SetSubscriberActive(m_inst, m_feed, false);
}

bool FanOut::Add(const std::shared_ptr<UpdateSink>& sink, PeerId peer) {
  drivora::MutexLock lock(m_mutex);
  if (m_stopping) return false;
  bool recount = false;
  if (m_sinks.empty() && m_feed != 0) {
    SetSubscriberActive(m_inst, m_feed, true);
    recount = GetTableVersion(m_inst) != m_sleptAtVersion;
  }
  m_sinks[sink.get()] = Sink{sink, peer};
  return recount;
}

void FanOut::Remove(const UpdateSink* sink) {
  drivora::MutexLock lock(m_mutex);
  if (m_sinks.erase(sink) != 0 && m_sinks.empty() && m_feed != 0) SleepFeedLocked();
}

void FanOut::Stop() {
  drivora::MutexLock lock(m_mutex);
  m_stopping = true;
  m_sinks.clear();
}

size_t FanOut::SinkCount() const {
  drivora::MutexLock lock(m_mutex);
  return m_sinks.size();
}

void FanOut::Publish(std::shared_ptr<const std::vector<Change>> latestChanges) {
  std::vector<std::pair<std::shared_ptr<UpdateSink>, PeerId>> sinks;
  {
    drivora::MutexLock lock(m_mutex);
    sinks.reserve(m_sinks.size());
    for (const auto& [raw, s] : m_sinks)
      if (auto sink = s.sink.lock()) sinks.emplace_back(std::move(sink), s.peer);
  }
  if (sinks.empty()) return;
  const std::vector<Change>& latest = *latestChanges;

  std::unordered_set<PeerId> origins;
  for (const Change& c : latest)
    if (c.origin != kLocalPeer) origins.insert(c.origin);

  // Each change is encoded once; the frames of the clients that wrote some
  // of them are spliced from the same pieces with their own marks, so a round
  // costs one encoding however many clients wrote.
  std::vector<std::string> bodies;
  bodies.reserve(latest.size());
  for (const Change& c : latest) bodies.push_back(EncodeEntryBody(c.key, c.value));
  auto encode = [&](PeerId peer) {
    if (peer == kLocalPeer) return std::make_shared<const std::string>(SpliceUpdate(bodies, nullptr));
    std::vector<bool> own(latest.size());
    for (size_t i = 0; i < latest.size(); ++i) own[i] = latest[i].origin == peer;
    return std::make_shared<const std::string>(SpliceUpdate(bodies, &own));
  };
  std::shared_ptr<const std::string> common;
  std::unordered_map<PeerId, std::shared_ptr<const std::string>> own;
  for (auto& [sink, peer] : sinks) {
    std::shared_ptr<const std::string> frame;
    if (origins.count(peer) != 0) {
      auto& f = own[peer];
      if (!f) f = encode(peer);
      frame = f;
    } else {
      if (!common) common = encode(kLocalPeer);
      frame = common;
    }
    sink->SendUpdate(latestChanges, std::move(frame));
  }
  sinks.clear();  // a sink's last reference must not outlive the round here
}

}  // namespace zelto::net
