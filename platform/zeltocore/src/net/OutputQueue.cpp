// OutputQueue.cpp: the session's queue, its pending set and the stall clock.
//
// Ordering invariant: pending changes only ever go out after every frame
// queued before them, and a key's newer value is either merged over the
// older pending one or sent after it.
#include "net/OutputQueue.h"

#include <algorithm>
#include <vector>

#include "net/MessageCodec.h"

namespace zelto::net {

OutputQueue::OutputQueue(PeerId peer, const ServerLimits& limits)
    : m_peer(peer),
      m_coalesceBytes(limits.coalesceBytes),
      m_maxQueuedBytes(limits.maxQueuedBytes),
      m_stallMs(limits.writeStallTimeoutMs) {}

OutputQueue::Added OutputQueue::Add(std::shared_ptr<const std::string> frame) {
  if (!m_writing) {
    m_queue.push_back(std::move(frame));
    return Added::kWriteNow;
  }
  m_waitingBytes += frame->size();
  m_queue.push_back(std::move(frame));
  return m_waitingBytes > m_maxQueuedBytes ? Added::kOverflow : Added::kWaiting;
}

void OutputQueue::ReplaceHeadOfNext(std::string head, size_t replaced) {
  m_head = std::move(head);
  m_replaced = replaced;
}

OutputQueue::Pieces OutputQueue::StartWrite() {
  m_writing = true;
  ++m_writeCount;
  std::string_view body = *m_queue.front();
  if (m_head.empty()) return Pieces{{}, body};
  return Pieces{m_head, body.substr(std::min(m_replaced, body.size()))};
}

void OutputQueue::WriteEnded() {
  m_writing = false;  // the stall watch stops by itself when it finds none
  m_head.clear();
  m_replaced = 0;
}

bool OutputQueue::PopWritten(bool flushPending) {
  m_queue.pop_front();
  if (!m_queue.empty()) m_waitingBytes -= m_queue.front()->size();  // goes in flight next
  if (flushPending && !m_pending.empty() && (m_queue.empty() || m_waitingBytes < m_coalesceBytes)) {
    auto frame = TakePending();
    if (!m_queue.empty()) m_waitingBytes += frame->size();
    m_queue.push_back(std::move(frame));
  }
  return !m_queue.empty();
}

void OutputQueue::DropUnsent() {
  while (m_queue.size() > (m_writing ? 1u : 0u)) m_queue.pop_back();
  m_waitingBytes = 0;
}

bool OutputQueue::MustMerge(size_t frameBytes) const {
  // Merging starts as soon as a frame waits behind the one being written: a
  // queue of update frames would only make this client see every change
  // later, its own console's answers included, while the latest value of
  // each key is all it needs.
  return !m_pending.empty() || (m_writing && m_queue.size() > 1) ||
         (m_writing && m_waitingBytes + frameBytes > m_coalesceBytes);
}

void OutputQueue::Merge(const Change& change) {
  if (!change.value) return;
  auto it = m_pendingByKey.find(change.key);
  if (it != m_pendingByKey.end()) {
    it->second->value = change.value;
    it->second->origin = change.origin;
    return;
  }
  m_pending.push_back(Pending{change.key, change.value, change.origin});
  auto node = std::prev(m_pending.end());
  m_pendingByKey.emplace(node->key, node);
}

std::shared_ptr<const std::string> OutputQueue::TakePending() {
  std::vector<WireEntry> entries;
  entries.reserve(m_pending.size());
  for (Pending& p : m_pending)
    entries.push_back(WireEntry{std::move(p.key), std::move(p.value), p.origin == m_peer});
  ClearPending();
  return std::make_shared<const std::string>(EncodeUpdate(entries));
}

void OutputQueue::ClearPending() {
  m_pendingByKey.clear();  // views of m_pending's keys: they go first
  m_pending.clear();
}

bool OutputQueue::WatchWanted() const { return m_writing && m_stallMs > 0 && !m_watching; }

void OutputQueue::StartWatch(std::optional<uint64_t> acked, std::chrono::steady_clock::time_point now) {
  m_watching = true;
  m_stalledFor = {};
  m_checkedWrites = m_writeCount;
  m_lastAcked = acked;
  m_lastCheck = now;
}

std::chrono::milliseconds OutputQueue::CheckInterval() const {
  return std::chrono::milliseconds(std::clamp(m_stallMs / 8, 10, 1000));
}

OutputQueue::Progress OutputQueue::CheckWrites(std::optional<uint64_t> acked,
                                               std::chrono::steady_clock::time_point now) {
  const auto counted = std::min<std::chrono::steady_clock::duration>(now - m_lastCheck, 2 * CheckInterval());
  m_lastCheck = now;
  if (m_checkedWrites != m_writeCount || (acked && acked != m_lastAcked)) {
    m_stalledFor = {};  // the peer is taking bytes, however slowly
  } else {
    m_stalledFor += counted;
  }
  m_lastAcked = acked;
  m_checkedWrites = m_writeCount;
  if (m_stalledFor < std::chrono::milliseconds(m_stallMs)) return Progress::kTaking;
  m_watching = false;
  return Progress::kStalled;
}

}  // namespace zelto::net
