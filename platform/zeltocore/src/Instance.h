// Instance.h: one table instance: its entries, listeners and change feed.
//
// Design invariants:
//  - One mutex, m_mutex, guards all state. Entries are changed, listeners
//    matched and the change queued for the feed within one critical section,
//    so the order of notifications and of the feed is the order of the
//    writes.
//  - Callbacks (listeners, feed subscribers) are never called with m_mutex
//    held and never on the caller's thread: listeners run on the dispatcher
//    thread, subscribers on the publisher thread.
//  - Removing a listener or a subscriber waits until its callback is not
//    running, except on the thread that runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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
  void Stop();

  // Entries; `local` is the low part of an entry handle.
  uint32_t GetEntry(std::string_view key);
  std::string GetEntryName(uint32_t local);
  std::shared_ptr<const Value> GetValue(uint32_t local);
  // A null `expected` writes unconditionally; else only while the entry
  // holds that very object. True when written.
  bool SetLocal(uint32_t local, std::shared_ptr<const Value> value,
                const std::shared_ptr<const Value>* expected = nullptr);
  // Local writes stored under one lock (SetEntryTypeValues).
  void SetLocalBatch(std::vector<std::pair<uint32_t, std::shared_ptr<const Value>>> writes);
  // `handled` (may be empty) and `urgent`: see ApplyRemoteWritesThen in peer.h.
  void ApplyRemote(PeerId origin, const std::vector<RemoteWrite>& writes, bool notify,
                   std::function<void()> handled = nullptr, bool urgent = false);
  void ClearRemote(const std::vector<std::string>& keys);
  // The entries under prefix, sorted, and the table version they hold.
  std::vector<EntryInfo> List(std::string_view prefix, uint64_t* version = nullptr);
  uint64_t Version();

  // Listeners; the returned id is the low part of a listener handle.
  uint32_t AddListener(uint32_t entryLocal, std::string_view prefix, EntryListenerCallback callback,
                       unsigned mask);
  void RemoveListener(uint32_t id);

  // The change feed.
  bool FlushAndWait(std::chrono::milliseconds timeout);
  uint32_t Subscribe(ChangeSubscriber subscriber);
  bool SetSubscriberActive(uint32_t id, bool active);
  void Unsubscribe(uint32_t id);

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const Value> value;  // null until first written
  };
  struct Listener {
    uint32_t id = 0;
    uint32_t entry = 0;  // 0 for a prefix listener
    std::string prefix;
    EntryListenerCallback callback;
    unsigned mask = 0;
    bool removed = false;  // guarded by m_mutex
    bool failureReported = false;  // the dispatcher thread's alone
  };
  // A listener call, or (listener null) a barrier whose `handled` runs once
  // every delivery queued before it has run.
  struct Delivery {
    std::shared_ptr<Listener> listener;
    EntryNotification notification;
    std::function<void()> handled;
    bool superseded = false;  // an urgent write of the same entry came after it
  };
  struct Subscriber {
    uint32_t id = 0;
    ChangeSubscriber callback;
    bool active = true;            // guarded by m_mutex; see SetSubscriberActive
    bool failureReported = false;  // the publisher thread's alone
  };

  static constexpr uint32_t kMaxEntries = (1u << 20) - 1;

  // REQUIRES: m_mutex held.
  uint32_t FindOrCreateLocked(std::string_view key);
  void StoreLocked(uint32_t local, std::shared_ptr<const Value> value, PeerId origin, bool notify);
  // Moves the deliveries from index `first` on ahead of every queued one that
  // is not urgent, dropping older calls they supersede.
  void MoveAheadLocked(size_t first);
  void QueueDeliveryLocked(const std::shared_ptr<Listener>& listener, uint32_t local,
                           const std::shared_ptr<const Value>& value, unsigned flags);

  void DispatchLoop();
  void PublishLoop();
  static constexpr auto kMaxPublishPause = std::chrono::milliseconds(10);

  const uint32_t m_index;

  std::mutex m_mutex;
  // State below is guarded by m_mutex.
  std::vector<Entry> m_entries;  // entry with local index i is m_entries[i - 1]
  uint64_t m_version = 0;        // changes stored so far
  std::unordered_map<std::string, uint32_t> m_entryByName;
  uint32_t m_nextListenerId = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Listener>> m_listeners;
  std::unordered_map<uint32_t, std::vector<std::shared_ptr<Listener>>> m_entryListeners;
  std::vector<std::shared_ptr<Listener>> m_prefixListeners;
  std::deque<Delivery> m_deliveries;
  size_t m_urgentDeliveries = 0;  // how many at the front of m_deliveries are urgent
  uint32_t m_runningListener = 0;  // id of the listener being called, 0 when none
  uint32_t m_nextSubscriberId = 1;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers;
  size_t m_activeSubscribers = 0;  // changes are kept for the feed only while one is active
  bool m_publishing = false;                               // the publisher is calling subscribers
  uint64_t m_publishRounds = 0;                            // rounds of calls completed
  std::vector<Change> m_pending;                           // changes not yet handed to subscribers
  std::unordered_map<std::string, size_t> m_pendingIndex;  // key -> its last slot in m_pending
  bool m_urgentPending = false;  // an urgent write's change is in m_pending: the feed does not pause
  bool m_stopping = false;

  std::condition_variable m_dispatchCv;      // a delivery was queued, or stopping
  std::condition_variable m_listenerIdleCv;  // m_runningListener changed
  std::condition_variable m_publishCv;       // a change is pending, or stopping
  std::condition_variable m_publishIdleCv;   // m_publishing became false

  // Constant after construction.
  std::thread m_dispatcher;
  std::thread m_publisher;
};

}  // namespace zelto::detail
