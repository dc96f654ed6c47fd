// InstanceFeed.cpp: the change feed of one instance: its subscribers, the
// publisher's rounds and their holds, and FlushAndWait (Instance.h).
#include <cstdio>
#include <exception>

#include "ExceptionText.h"
#include "Instance.h"

namespace zelto::detail {

bool Instance::FlushAndWait(std::chrono::milliseconds timeout) {
  drivora::MutexLock lock(m_mutex);
  if (InSubscriberLocked()) return false;  // it would wait for its own round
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

uint32_t Instance::Subscribe(ChangeSubscriber subscriber, RoundTaken roundTaken) {
  if (!subscriber) return 0;
  drivora::MutexLock lock(m_mutex);
  if (m_stopping) return 0;
  auto s = std::make_shared<Subscriber>();
  s->id = m_nextSubscriberId++;
  s->callback = std::move(subscriber);
  s->roundTaken = std::move(roundTaken);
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
  if (InSubscriberLocked()) return;
  // A round works on a copy of the list; wait for that round to end.
  const uint64_t round = m_publishRounds;
  while (m_publishing && m_publishRounds == round) m_publishIdleCv.Wait(m_mutex);
}

bool Instance::InSubscriberLocked() const {
  const auto self = std::this_thread::get_id();
  return self == m_publisher.get_id() || (m_publishing && self == m_roundThread);
}

Instance::Round Instance::TakeRoundLocked() {
  Round round;
  round.batch.swap(m_pending);
  m_pendingIndex.clear();
  round.urgent = m_urgentPending;
  m_urgentPending = false;
  m_roundAwaits = 0;
  m_urgentAnswered = false;
  m_flushWanted = false;
  round.subscribers = m_subscribers;
  round.started = std::chrono::steady_clock::now();
  m_publishing = true;
  m_roundThread = std::this_thread::get_id();
  m_feedState = FeedState::kRound;
  return round;
}

void Instance::HandOut(Round& round) {
  for (const auto& s : round.subscribers) {
    try {
      s->callback(round.batch);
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
  round.batch.clear();
}

void Instance::AwaitTaken(const Round& round) {
  for (const auto& s : round.subscribers) {
    if (!s->roundTaken) continue;
    try {
      s->roundTaken();
    } catch (...) {
      // Only the pacing depends on it.
    }
  }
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
    m_feedState = FeedState::kIdle;
    // A round under way is the dispatcher's, handing out (see m_roundToEnd).
    while (!m_stopping && !m_roundToEnd && (m_pending.empty() || m_publishing)) m_publishCv.Wait(m_mutex);
    if (m_stopping) break;
    Round round;
    if (m_roundToEnd) {
      // The dispatcher handed it out (DispatchLoop); it is ended here.
      round = std::move(*m_roundToEnd);
      m_roundToEnd.reset();
    } else {
      // The holds open now (see the invariant in Instance.h); later ones do
      // not delay this round. The dispatcher may close the last of them and
      // hand the round out itself, which ends this wait.
      m_roundAwaits = m_lastHold;
      m_feedState = FeedState::kAwaitingHolds;
      const auto holdsEnd = std::chrono::steady_clock::now() + kLongestHold;
      while (!m_stopping && m_feedState == FeedState::kAwaitingHolds && !m_urgentAnswered && !m_flushWanted &&
             HeldLocked(m_roundAwaits))
        if (!m_publishCv.WaitUntil(m_mutex, holdsEnd)) break;
      if (m_stopping) break;
      if (m_feedState != FeedState::kAwaitingHolds) continue;  // taken: its end comes as m_roundToEnd
      m_roundAwaits = 0;
      m_urgentAnswered = false;
      m_flushWanted = false;
      if (m_pending.empty()) continue;  // the last subscriber left meanwhile
      round = TakeRoundLocked();
      lock.Unlock();
      HandOut(round);
      lock.Lock();
    }
    m_roundThread = std::this_thread::get_id();
    // A subscriber that left from its own call is not ended.
    std::erase_if(round.subscribers, [this](const std::shared_ptr<Subscriber>& s) REQUIRES(m_mutex) {
      return std::find(m_subscribers.begin(), m_subscribers.end(), s) == m_subscribers.end();
    });
    lock.Unlock();
    AwaitTaken(round);
    const auto started = round.started;
    const bool urgentRound = round.urgent;
    round = Round{};  // the subscribers' last references go outside the lock
    const auto ended = std::chrono::steady_clock::now();
    lock.Lock();
    m_publishing = false;
    ++m_publishRounds;
    m_publishIdleCv.NotifyAll();
    const bool clientsWrote = std::any_of(m_pending.begin(), m_pending.end(),
                                          [](const Change& c) { return c.origin != kLocalPeer; });
    if (clientsWrote && !urgentRound) {
      m_feedState = FeedState::kPausing;
      const auto pause =
          std::min<std::chrono::steady_clock::duration>(2 * (ended - started), kMaxPublishPause);
      while (!m_stopping && !m_urgentPending)
        if (!m_publishCv.WaitUntil(m_mutex, ended + pause)) break;
    }
  }
  // A round the dispatcher handed out meanwhile is not ended: nothing waits
  // for its hand-out now. Its subscribers are let go outside the lock.
  std::optional<Round> unended = std::move(m_roundToEnd);
  m_roundToEnd.reset();
  m_publishing = false;
  m_publishIdleCv.NotifyAll();
  lock.Unlock();
  unended.reset();
}

}  // namespace zelto::detail
