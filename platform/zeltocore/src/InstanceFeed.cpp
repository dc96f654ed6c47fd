// InstanceFeed.cpp: the change feed of one instance: its subscribers, the
// publisher's rounds and their holds, and FlushAndWait (Instance.h).
#include <cstdio>
#include <exception>

#include "ExceptionText.h"
#include "Instance.h"

namespace zelto::detail {

bool Instance::FlushAndWait(std::chrono::milliseconds timeout) {
  drivora::MutexLock lock(m_mutex);
  if (std::this_thread::get_id() == m_publisher.get_id()) return false;
  // A round under way may carry changes made before this call; what is still
  // pending goes out in the round after it.
  uint64_t target = m_publishRounds + (m_publishing ? 1 : 0);
  if (!m_pending.empty()) ++target;
  // The caller wants the changes out now, not once listeners have answered
  // (one may be the caller, or wait for it).
  if (!m_pending.empty() && HeldLocked(m_lastHold)) {
    m_flushWanted = true;
    m_publishCv.NotifyOne();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_publishRounds < target && !m_stopping && !m_subscribers.empty())
    if (!m_publishIdleCv.WaitUntil(m_mutex, deadline)) break;
  return m_publishRounds >= target;
}

uint32_t Instance::Subscribe(ChangeSubscriber subscriber) {
  if (!subscriber) return 0;
  drivora::MutexLock lock(m_mutex);
  if (m_stopping) return 0;
  auto s = std::make_shared<Subscriber>();
  s->id = m_nextSubscriberId++;
  s->callback = std::move(subscriber);
  m_subscribers.push_back(s);
  ++m_activeSubscribers;
  return s->id;
}

bool Instance::SetSubscriberActive(uint32_t id, bool active) {
  drivora::MutexLock lock(m_mutex);
  auto it =
      std::find_if(m_subscribers.begin(), m_subscribers.end(), [&](const auto& s) { return s->id == id; });
  if (it == m_subscribers.end()) return false;
  if ((*it)->active != active) {
    (*it)->active = active;
    active ? ++m_activeSubscribers : --m_activeSubscribers;
  }
  return true;
}

void Instance::Unsubscribe(uint32_t id) {
  drivora::MutexLock lock(m_mutex);
  auto it =
      std::find_if(m_subscribers.begin(), m_subscribers.end(), [&](const auto& s) { return s->id == id; });
  if (it == m_subscribers.end()) return;
  if ((*it)->active) --m_activeSubscribers;
  m_subscribers.erase(it);
  if (m_subscribers.empty()) {
    m_pending.clear();
    m_pendingIndex.clear();
    m_publishIdleCv.NotifyAll();  // FlushAndWait has nobody left to wait for
  }
  if (std::this_thread::get_id() == m_publisher.get_id()) return;
  // The publisher works on a copy of the list; wait for that round to end.
  const uint64_t round = m_publishRounds;
  while (m_publishing && m_publishRounds == round) m_publishIdleCv.Wait(m_mutex);
}

void Instance::PublishLoop() {
  // A change goes out as soon as the publisher is free; what is made while a
  // round runs waits for the next one, merged per key and origin. When
  // peers' changes came during a round, the next one also waits twice as
  // long as that round took (kMaxPublishPause at most): subscribers then
  // spend at most about a third of their time on rounds however fast peers
  // write, where one round per change would cost each network client a
  // frame per write. A lone change never waits, nor do this process's own
  // (the robot's view answering a console, say): they come at its own pace,
  // and they are what a writer waits to see. An urgent write (an emergency
  // stop) ends the pause at once, and the round after its own has none: it
  // carries what the robot did about it. A network client that reads slower
  // than the rounds come is bounded by the server's own per-client merging,
  // which its small socket send buffer lets start early.
  drivora::MutexLock lock(m_mutex);
  for (;;) {
    while (!m_stopping && m_pending.empty()) m_publishCv.Wait(m_mutex);
    if (m_stopping) break;
    // The holds open now (see the invariant in Instance.h); later ones do
    // not delay this round.
    m_roundAwaits = m_lastHold;
    const auto holdsEnd = std::chrono::steady_clock::now() + kLongestHold;
    while (!m_stopping && !m_urgentAnswered && !m_flushWanted && HeldLocked(m_roundAwaits))
      if (!m_publishCv.WaitUntil(m_mutex, holdsEnd)) break;
    m_roundAwaits = 0;
    m_urgentAnswered = false;
    m_flushWanted = false;
    if (m_stopping) break;
    if (m_pending.empty()) continue;  // the last subscriber left meanwhile
    std::vector<Change> batch;
    batch.swap(m_pending);
    m_pendingIndex.clear();
    const bool urgentRound = m_urgentPending;
    m_urgentPending = false;
    std::vector<std::shared_ptr<Subscriber>> subscribers = m_subscribers;
    m_publishing = true;
    const auto started = std::chrono::steady_clock::now();
    lock.Unlock();
    for (const auto& s : subscribers) {
      try {
        s->callback(batch);
      } catch (...) {
        // A subscriber's failure must not stop the feed for the others; it is
        // told once, as a listener's is.
        if (!s->failureReported) {
          s->failureReported = true;
          std::fprintf(stderr,
                       "zelto: change-feed subscriber %u failed: %s (its later failures are not reported)\n",
                       s->id, CurrentExceptionText());
        }
      }
    }
    batch.clear();
    subscribers.clear();
    const auto ended = std::chrono::steady_clock::now();
    lock.Lock();
    m_publishing = false;
    ++m_publishRounds;
    m_publishIdleCv.NotifyAll();
    const bool clientsWrote = std::any_of(m_pending.begin(), m_pending.end(),
                                          [](const Change& c) { return c.origin != kLocalPeer; });
    if (clientsWrote && !urgentRound) {
      const auto pause =
          std::min<std::chrono::steady_clock::duration>(2 * (ended - started), kMaxPublishPause);
      while (!m_stopping && !m_urgentPending)
        if (!m_publishCv.WaitUntil(m_mutex, ended + pause)) break;
    }
  }
  m_publishing = false;
  m_publishIdleCv.NotifyAll();
}

}  // namespace zelto::detail
