// Instance.h: one table instance: its entries, listeners and change feed.
//
// Design invariants:
//  - One mutex, m_mutex, guards all state. Entries are changed, listeners
//    matched and the change queued for the feed within one critical section,
//    so the order of notifications and of the feed is the order of the
//    writes.
//  - Callbacks (listeners, feed subscribers) are never called with m_mutex
//    held and never on the caller's thread: listeners run on the dispatcher
//    thread, subscribers on the publisher thread, or on the dispatcher when
//    it closes the last hold a round waited for while the publisher was
//    free: that round then goes out without a further thread hand-off. One
//    round is handed out at a time (m_publishing), and the publisher ends
//    every round, wherever it was handed out: it waits for what the round
//    started (the subscribers' RoundTaken) and paces the next one.
//  - Removing a listener or a subscriber waits until its callback is not
//    running, except on the thread that runs it.
//  - A remote write that wakes listeners holds the feed (a hold) until those
//    listeners have returned: the write, the corrections they made and what
//    else they wrote go out in one round. A round waits only for the holds
//    open when it was due, and not at all once an urgent write's hold closed
//    or FlushAndWait asks for it, so a flood of such writes does not starve
//    the feed; nor does a listener that never returns: a round waits for
//    holds kLongestHold at the most, then goes out without their answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drivora/thread_safety.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto::detail {

class Instance {
 public:
  explicit Instance(uint32_t index);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  uint32_t index() const { return m_index; }

  // Stops and joins both threads; queued notifications are dropped.
  void Stop() EXCLUDES(m_mutex);

  // Entries; `local` is the low part of an entry handle.
  uint32_t GetEntry(std::string_view key) EXCLUDES(m_mutex);
  std::string GetEntryName(uint32_t local) EXCLUDES(m_mutex);
  std::shared_ptr<const Value> GetValue(uint32_t local) EXCLUDES(m_mutex);
  // A null `expected` writes unconditionally; else only while the entry
  // holds that very object, and a non-empty `reason` is kept as the
  // correction of `expected` (CorrectionReason). True when written.
  bool SetLocal(uint32_t local, std::shared_ptr<const Value> value,
                const std::shared_ptr<const Value>* expected = nullptr, std::string_view reason = {})
      EXCLUDES(m_mutex);
  // GetCorrectionReason in peer.h.
  std::optional<std::string> CorrectionReason(uint32_t local, const Value& written) EXCLUDES(m_mutex);
  // Local writes stored under one lock (SetEntryTypeValues).
  void SetLocalBatch(std::vector<std::pair<uint32_t, std::shared_ptr<const Value>>> writes) EXCLUDES(m_mutex);
  // `handled` (may be empty), `urgent` and `prompt` (WriteUrgency::kPrompt):
  // see ApplyRemoteWritesThen in peer.h.
  void ApplyRemote(PeerId origin, const std::vector<RemoteWrite>& writes, bool notify,
                   std::function<void()> handled = nullptr, bool urgent = false, bool prompt = false)
      EXCLUDES(m_mutex);
  void ClearRemote(const std::vector<std::string>& keys) EXCLUDES(m_mutex);
  // The entries under prefix, sorted, and the table version they hold.
  std::vector<EntryInfo> List(std::string_view prefix, uint64_t* version = nullptr) EXCLUDES(m_mutex);
  uint64_t Version() EXCLUDES(m_mutex);

  // Listeners; the returned id is the low part of a listener handle.
  uint32_t AddListener(uint32_t entryLocal, std::string_view prefix, EntryListenerCallback callback,
                       unsigned mask) EXCLUDES(m_mutex);
  void RemoveListener(uint32_t id) EXCLUDES(m_mutex);

  // The change feed.
  bool FlushAndWait(std::chrono::milliseconds timeout) EXCLUDES(m_mutex);
  uint32_t Subscribe(ChangeSubscriber subscriber, RoundTaken roundTaken = nullptr) EXCLUDES(m_mutex);
  bool SetSubscriberActive(uint32_t id, bool active) EXCLUDES(m_mutex);
  void Unsubscribe(uint32_t id) EXCLUDES(m_mutex);

 private:
  // The entry's last correction that named its reason: the written value
  // it replaced, what it wrote, and why.
  struct Correction {
    std::shared_ptr<const Value> of;
    std::shared_ptr<const Value> to;
    std::string reason;
  };
  struct Entry {
    std::string name;
    std::shared_ptr<const Value> value;  // null until first written
    Correction correction;
  };
  // The analysis cannot name the instance's mutex from inside these records:
  // what guards each field is said beside it.
  struct Listener {
    uint32_t id = 0;
    uint32_t entry = 0;  // 0 for a prefix listener
    std::string prefix;
    // Set before the listener is added; moved out by RemoveListener only
    // once it is removed and not running, so the dispatcher calls it unlocked.
    EntryListenerCallback callback;
    unsigned mask = 0;
    bool removed = false;          // guarded by m_mutex
    bool failureReported = false;  // the dispatcher thread's alone
  };
  // A listener call, or (listener null) a barrier whose `handled` (may be
  // empty) runs, and whose hold (0: none) closes, once every delivery queued
  // before it has run.
  struct Delivery {
    std::shared_ptr<Listener> listener;
    EntryNotification notification;
    std::function<void()> handled;
    bool superseded = false;  // an urgent write of the same entry came after it
    uint64_t hold = 0;
    bool urgent = false;  // the hold is an urgent write's
  };
  struct Subscriber {
    uint32_t id = 0;
    ChangeSubscriber callback;
    RoundTaken roundTaken;         // may be empty
    bool active = true;            // guarded by m_mutex; see SetSubscriberActive
    bool failureReported = false;  // the thread handing out a round's alone (one at a time)
  };
  // A round of the feed: its changes and the subscribers they go to.
  struct Round {
    std::vector<Change> batch;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::chrono::steady_clock::time_point started;
    bool urgent = false;  // it carries an urgent write: the next one has no pause
  };
  // Where the publisher stands; the dispatcher hands a round out itself only
  // while the publisher is free (kIdle or kAwaitingHolds).
  enum class FeedState { kIdle, kAwaitingHolds, kRound, kPausing };

  static constexpr uint32_t kMaxEntries = (1u << 20) - 1;

  uint32_t FindOrCreateLocked(std::string_view key) REQUIRES(m_mutex);
  // True when the change is the first one pending for the feed: the caller
  // wakes the publisher, which waits for open holds itself (a bounded wait).
  bool StoreLocked(uint32_t local, std::shared_ptr<const Value> value, PeerId origin, bool notify)
      REQUIRES(m_mutex);
  // Whether a round due now must wait for a hold: one up to `upTo` is open.
  bool HeldLocked(uint64_t upTo) const REQUIRES(m_mutex);
  // A barrier's hold closed. True when that frees a round while the
  // publisher is free: the caller hands it out itself. Else wakes the
  // publisher when it has something to do about it.
  bool CloseHoldLocked(uint64_t hold, bool urgent) REQUIRES(m_mutex);
  // Whether the caller is a subscriber's call (or the publisher ending a
  // round): waiting for the feed there would wait for itself.
  bool InSubscriberLocked() const REQUIRES(m_mutex);
  // Takes the pending changes as a round, marking the feed busy with it on
  // the calling thread; the caller hands it out unlocked (HandOut).
  Round TakeRoundLocked() REQUIRES(m_mutex);
  // Calls every subscriber with the round's batch; then RoundTaken, which
  // may wait, on the publisher only (AwaitTaken).
  static void HandOut(Round& round);
  static void AwaitTaken(const Round& round);
  // Moves the deliveries from index `first` on ahead of every queued one that
  // is not urgent, dropping older calls they supersede.
  void MoveAheadLocked(size_t first) REQUIRES(m_mutex);
  void QueueDeliveryLocked(const std::shared_ptr<Listener>& listener, uint32_t local,
                           const std::shared_ptr<const Value>& value, unsigned flags) REQUIRES(m_mutex);

  // Each holds m_mutex but while it calls out (listeners, subscribers).
  void DispatchLoop() EXCLUDES(m_mutex);
  void PublishLoop() EXCLUDES(m_mutex);
  static constexpr auto kMaxPublishPause = std::chrono::milliseconds(10);

  const uint32_t m_index;

  drivora::Mutex m_mutex;
  std::vector<Entry> m_entries GUARDED_BY(m_mutex);  // entry with local index i is m_entries[i - 1]
  uint64_t m_version GUARDED_BY(m_mutex) = 0;        // changes stored so far
  std::unordered_map<std::string, uint32_t> m_entryByName GUARDED_BY(m_mutex);
  uint32_t m_nextListenerId GUARDED_BY(m_mutex) = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Listener>> m_listeners GUARDED_BY(m_mutex);
  std::unordered_map<uint32_t, std::vector<std::shared_ptr<Listener>>> m_entryListeners GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<Listener>> m_prefixListeners GUARDED_BY(m_mutex);
  std::deque<Delivery> m_deliveries GUARDED_BY(m_mutex);
  size_t m_urgentDeliveries GUARDED_BY(m_mutex) = 0;   // how many at the front of m_deliveries are urgent
  uint32_t m_runningListener GUARDED_BY(m_mutex) = 0;  // id of the listener being called, 0 when none
  uint32_t m_nextSubscriberId GUARDED_BY(m_mutex) = 1;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers GUARDED_BY(m_mutex);
  // Changes are kept for the feed only while a subscriber is active.
  size_t m_activeSubscribers GUARDED_BY(m_mutex) = 0;
  bool m_publishing GUARDED_BY(m_mutex) = false;      // a round is under way, from its hand-out to its end
  std::thread::id m_roundThread GUARDED_BY(m_mutex);  // the thread handing it out
  FeedState m_feedState GUARDED_BY(m_mutex) = FeedState::kIdle;
  // A round the dispatcher handed out, for the publisher to end.
  std::optional<Round> m_roundToEnd GUARDED_BY(m_mutex);
  uint64_t m_publishRounds GUARDED_BY(m_mutex) = 0;   // rounds of calls completed
  std::vector<Change> m_pending GUARDED_BY(m_mutex);  // changes not yet handed to subscribers
  // Key -> its last slot in m_pending.
  std::unordered_map<std::string, size_t> m_pendingIndex GUARDED_BY(m_mutex);
  // An urgent write's change is in m_pending: the feed does not pause.
  bool m_urgentPending GUARDED_BY(m_mutex) = false;
  // Holds: the last one opened and those whose listeners have not all
  // returned; the hold the publisher's next round waits for (0: none); an
  // urgent write's hold closed, so that round waits for no other.
  static constexpr std::chrono::milliseconds kLongestHold{20};
  uint64_t m_lastHold GUARDED_BY(m_mutex) = 0;
  std::set<uint64_t> m_openHolds GUARDED_BY(m_mutex);
  uint64_t m_roundAwaits GUARDED_BY(m_mutex) = 0;
  bool m_urgentAnswered GUARDED_BY(m_mutex) = false;
  bool m_flushWanted GUARDED_BY(m_mutex) = false;  // FlushAndWait: the next round waits for no hold
  bool m_stopping GUARDED_BY(m_mutex) = false;

  // Waited on with m_mutex held.
  drivora::CondVar m_dispatchCv;      // a delivery was queued, or stopping
  drivora::CondVar m_listenerIdleCv;  // m_runningListener changed
  drivora::CondVar m_publishCv;       // a change is pending, a hold closed, a round to end, or stopping
  drivora::CondVar m_publishIdleCv;   // m_publishing became false

  // Constant after construction.
  std::thread m_dispatcher;
  std::thread m_publisher;
};

}  // namespace zelto::detail
