// OutputQueue.h: a WebSocket session's outgoing side: the frames waiting to
// be written one at a time, the pending set that merges updates while the
// session is behind, and the write-stall clock that tells a client that
// does not read.
//
// It does no I/O: the session writes the frame StartWrite gives it, reports
// the end of the write, arms the stall check's timer and reads the peer's
// acknowledged bytes. The pending set holds the latest change of each key
// in the order the keys first changed, at most one entry per key of the
// table, and goes out whole as one update frame (a cut could show part of
// one batch of changes beside part of an older one).
//
// Threads: none of its own; the session calls it on its strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto::net {

class OutputQueue {
 public:
  // `peer` marks the session's own changes in its pending frame. Reads
  // limits.coalesceBytes, maxQueuedBytes and writeStallTimeoutMs.
  OutputQueue(PeerId peer, const ServerLimits& limits);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  enum class Added {
    kWriteNow,  // nothing was in flight: the caller starts writing it (StartWrite)
    kWaiting,   // behind the frame in flight
    kOverflow,  // the waiting frames exceed maxQueuedBytes: the client does not read
  };
  // Puts `frame` behind the others.
  Added Add(std::shared_ptr<const std::string> frame);
  // The next frame StartWrite gives goes out with `head` in place of its
  // first `replaced` bytes: a shared frame with a head of the session's
  // own, sent without a copy. REQUIRES: Idle().
  void ReplaceHeadOfNext(std::string head, size_t replaced);

  // The frame to write, in two pieces written back to back (`head` empty
  // but after ReplaceHeadOfNext); it is in flight from now on. The pieces
  // stay valid until WriteEnded. REQUIRES: a frame is queued, none in flight.
  struct Pieces {
    std::string_view head;
    std::string_view body;
  };
  Pieces StartWrite();
  // The write in flight ended, written or not; its frame stays at the front
  // until PopWritten.
  void WriteEnded();
  // Takes the written frame off the queue and, when `flushPending` and the
  // queue is below coalesceBytes, puts the pending set behind the rest as
  // one frame. True when a frame waits to be written next.
  bool PopWritten(bool flushPending);
  // Drops every frame but the one in flight, which must outlive its write.
  void DropUnsent();

  // True when an update frame of `frameBytes` is to be merged into the
  // pending set instead of queued: entries are pending already (no older
  // value may overtake a newer one), a frame waits behind the one in
  // flight, or it would take the waiting frames past coalesceBytes.
  bool MustMerge(size_t frameBytes) const;
  // Merges `change` into the pending set; one without a value is skipped.
  void Merge(const Change& change);
  bool HasPending() const { return !m_pending.empty(); }
  // Takes the whole pending set out as one update frame, own marks where
  // the change was the session's peer's. REQUIRES: HasPending().
  std::shared_ptr<const std::string> TakePending();
  void ClearPending();

  bool writing() const { return m_writing; }
  bool Idle() const { return !m_writing && m_queue.empty(); }
  size_t waitingBytes() const { return m_waitingBytes; }

  // The write-stall clock. A watch runs while writes are in flight; it
  // counts the time in which no write completed and the peer acknowledged
  // no byte, at most two check intervals per check (a check that comes far
  // later than due means the server itself did not run, which is nobody's
  // stall).
  enum class Progress { kTaking, kStalled };
  // True when a write is in flight, stalls are watched and no watch runs.
  bool WatchWanted() const;
  // Starts a watch; `acked`: the bytes the peer has acknowledged, when known.
  void StartWatch(std::optional<uint64_t> acked, std::chrono::steady_clock::time_point now);
  void StopWatch() { m_watching = false; }
  // A check of the watch, once per CheckInterval: kStalled (and the watch
  // stops) once no progress was seen for writeStallTimeoutMs.
  Progress CheckWrites(std::optional<uint64_t> acked, std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds CheckInterval() const;

 private:
  // A change not yet sent because the session was behind.
  struct Pending {
    std::string key;
    std::shared_ptr<const Value> value;
    PeerId origin = kLocalPeer;
  };

  // Constant after construction.
  const PeerId m_peer;
  const size_t m_coalesceBytes;
  const size_t m_maxQueuedBytes;
  const int m_stallMs;

  std::deque<std::shared_ptr<const std::string>> m_queue;  // front is in flight while m_writing
  size_t m_waitingBytes = 0;                               // bytes in m_queue not in flight
  bool m_writing = false;
  std::string m_head;  // written in place of the front's first m_replaced bytes
  size_t m_replaced = 0;
  std::list<Pending> m_pending;  // in the order the keys first changed
  std::unordered_map<std::string_view, std::list<Pending>::iterator>
      m_pendingByKey;  // views of m_pending's keys

  bool m_watching = false;       // a check is due; it stops at the first one that finds no write
  uint64_t m_writeCount = 0;     // writes started
  uint64_t m_checkedWrites = 0;  // m_writeCount at the last check
  // Time without progress counted so far, the peer's acknowledged bytes at
  // the last check and when that check ran.
  std::chrono::steady_clock::duration m_stalledFor{};
  std::optional<uint64_t> m_lastAcked;
  std::chrono::steady_clock::time_point m_lastCheck;
};

}  // namespace zelto::net
