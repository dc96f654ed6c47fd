// Instance.cpp: entries, writes and listener dispatch of one instance (the
// change feed is InstanceFeed.cpp).
#include "Instance.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "ExceptionText.h"
#include "Handles.h"

namespace zelto::detail {

namespace {

bool IsKey(std::string_view key) { return !key.empty() && key.front() == '/'; }

bool HasPrefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Instance::Instance(uint32_t index) : m_index(index) {
  m_dispatcher = std::thread([this] { DispatchLoop(); });
  try {
    m_publisher = std::thread([this] { PublishLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
}

Instance::~Instance() { Stop(); }

void Instance::Stop() {
  std::deque<Delivery>
      dropped;  // destroyed outside the lock: they may hold the last reference to a caller's object
  {
    drivora::MutexLock lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_deliveries);
    m_urgentDeliveries = 0;
    m_openHolds.clear();
  }
  m_dispatchCv.NotifyAll();
  m_publishCv.NotifyAll();
  m_publishIdleCv.NotifyAll();
  if (m_dispatcher.joinable() && m_dispatcher.get_id() != std::this_thread::get_id()) m_dispatcher.join();
  if (m_publisher.joinable() && m_publisher.get_id() != std::this_thread::get_id()) m_publisher.join();
}

uint32_t Instance::FindOrCreateLocked(std::string_view key) {
  if (!IsKey(key)) return 0;
  std::string name(key);
  auto it = m_entryByName.find(name);
  if (it != m_entryByName.end()) return it->second;
  if (m_entries.size() >= kMaxEntries) return 0;
  m_entries.push_back(Entry{name, nullptr, {}});
  uint32_t local = static_cast<uint32_t>(m_entries.size());
  m_entryByName.emplace(std::move(name), local);
  return local;
}

uint32_t Instance::GetEntry(std::string_view key) {
  drivora::MutexLock lock(m_mutex);
  return FindOrCreateLocked(key);
}

std::string Instance::GetEntryName(uint32_t local) {
  drivora::MutexLock lock(m_mutex);
  if (local == 0 || local > m_entries.size()) return {};
  return m_entries[local - 1].name;
}

std::shared_ptr<const Value> Instance::GetValue(uint32_t local) {
  drivora::MutexLock lock(m_mutex);
  if (local == 0 || local > m_entries.size()) return nullptr;
  return m_entries[local - 1].value;
}

bool Instance::SetLocal(uint32_t local, std::shared_ptr<const Value> value,
                        const std::shared_ptr<const Value>* expected, std::string_view reason) {
  if (!value) return false;
  // Keep a copy made here rather than the caller's object: a value made in a
  // plug-in carries that plug-in's code (its shared_ptr control block), and
  // the table outlives an unloaded plug-in.
  auto stored = std::make_shared<const Value>(*value);
  value.reset();
  drivora::MutexLock lock(m_mutex);
  if (local == 0 || local > m_entries.size()) return false;
  Entry& entry = m_entries[local - 1];
  if (expected != nullptr && entry.value != *expected) return false;
  // The replaced value is kept, not only its address: a later write could
  // reuse the address of a value freed meanwhile.
  if (expected != nullptr && !reason.empty())
    entry.correction = Correction{*expected, stored, std::string(reason)};
  // The publisher waits for open holds itself, for a bounded time.
  if (StoreLocked(local, std::move(stored), kLocalPeer, true)) m_publishCv.NotifyOne();
  return true;
}

std::optional<std::string> Instance::CorrectionReason(uint32_t local, const Value& written) {
  drivora::MutexLock lock(m_mutex);
  if (local == 0 || local > m_entries.size()) return std::nullopt;
  const Entry& entry = m_entries[local - 1];
  const Correction& c = entry.correction;
  // Rewrites of the same value (a mode button's) keep the correction true.
  if (c.of.get() != &written || !entry.value || !(*entry.value == *c.to)) return std::nullopt;
  return c.reason;
}

void Instance::SetLocalBatch(std::vector<std::pair<uint32_t, std::shared_ptr<const Value>>> writes) {
  for (auto& [local, value] : writes)
    if (value) value = std::make_shared<const Value>(*value);  // see SetLocal
  drivora::MutexLock lock(m_mutex);
  bool first = false;
  for (auto& [local, value] : writes) {
    if (local == 0 || local > m_entries.size() || !value) continue;
    first |= StoreLocked(local, std::move(value), kLocalPeer, true);
  }
  if (first) m_publishCv.NotifyOne();
}

void Instance::ApplyRemote(PeerId origin, const std::vector<RemoteWrite>& writes, bool notify,
                           std::function<void()> handled, bool urgent, bool prompt) {
  // A prompt write is urgent to the feed only; its calls keep their place.
  const bool feedUrgent = urgent || prompt;
  bool queued = false;
  bool wakeFeed = false;
  {
    drivora::MutexLock lock(m_mutex);
    const size_t before = m_deliveries.size();
    bool first = false;
    for (const RemoteWrite& write : writes) {
      if (!write.value) continue;
      uint32_t local = FindOrCreateLocked(write.key);
      if (local == 0) continue;
      first |= StoreLocked(local, write.value, origin, notify);
    }
    // Wake the dispatcher only when it has something to do: a futex wake per
    // write that no listener hears is a tenth of a busy server's time.
    queued = m_deliveries.size() != before;
    // The feed holds these changes until the listeners they woke have
    // returned, so that their answer goes out in the same round.
    const bool hold = queued && !m_stopping && m_activeSubscribers != 0;
    if (queued && !m_stopping && (handled || hold)) {
      Delivery barrier;
      barrier.handled = std::move(handled);
      if (hold) {
        barrier.hold = ++m_lastHold;
        barrier.urgent = feedUrgent;
        m_openHolds.insert(barrier.hold);
      }
      m_deliveries.push_back(std::move(barrier));
    }
    if (queued && urgent) MoveAheadLocked(before);
    if (feedUrgent && !m_pending.empty()) m_urgentPending = true;
    // An urgent write ends a pause of the feed: at once when it holds
    // nothing, else when its hold closes.
    wakeFeed = first || (feedUrgent && !queued);
  }
  // The dispatcher first: the listeners' answer is what the round waits for.
  if (queued) {
    m_dispatchCv.NotifyOne();
  } else if (handled) {
    handled();  // no listener heard these writes: nothing to wait for
  }
  if (wakeFeed) m_publishCv.NotifyOne();
}

bool Instance::HeldLocked(uint64_t upTo) const {
  return !m_openHolds.empty() && *m_openHolds.begin() <= upTo;
}

bool Instance::CloseHoldLocked(uint64_t hold, bool urgent) {
  m_openHolds.erase(hold);
  if (urgent) m_urgentAnswered = true;
  if (m_pending.empty() || m_stopping) return false;
  const bool free = !m_publishing && m_feedState != FeedState::kPausing;
  const uint64_t awaited = m_feedState == FeedState::kAwaitingHolds ? m_roundAwaits : m_lastHold;
  if (free && (m_urgentAnswered || m_flushWanted || !HeldLocked(awaited))) return true;
  // The publisher hands the round out: a pause an urgent write ended, or a
  // wait for holds this one ended. Busy with a round, it looks again
  // itself (the wake is lost harmlessly).
  if (urgent || m_roundAwaits == 0 || !HeldLocked(m_roundAwaits)) m_publishCv.NotifyOne();
  return false;
}

void Instance::MoveAheadLocked(size_t first) {
  // Calls still queued for the same listener and entry would bring an older
  // value after the urgent one: they are dropped, as the table has moved on.
  for (size_t i = 0; i < first; ++i) {
    Delivery& older = m_deliveries[i];
    if (!older.listener) continue;
    for (size_t j = first; j < m_deliveries.size() && !older.superseded; ++j) {
      const Delivery& newer = m_deliveries[j];
      older.superseded =
          newer.listener == older.listener && newer.notification.entry == older.notification.entry;
    }
  }
  const size_t moved = m_deliveries.size() - first;
  std::rotate(m_deliveries.begin() + static_cast<std::ptrdiff_t>(m_urgentDeliveries),
              m_deliveries.begin() + static_cast<std::ptrdiff_t>(first), m_deliveries.end());
  m_urgentDeliveries += moved;
}

void Instance::ClearRemote(const std::vector<std::string>& keys) {
  std::vector<std::shared_ptr<const Value>> dropped;  // released outside the lock
  drivora::MutexLock lock(m_mutex);
  for (const std::string& key : keys) {
    auto it = m_entryByName.find(key);
    if (it != m_entryByName.end()) dropped.push_back(std::move(m_entries[it->second - 1].value));
  }
  ++m_version;
}

bool Instance::StoreLocked(uint32_t local, std::shared_ptr<const Value> value, PeerId origin, bool notify) {
  Entry& entry = m_entries[local - 1];
  const bool wasNew = entry.value == nullptr;
  entry.value = value;
  ++m_version;

  if (notify) {
    unsigned flags = ZELTO_NOTIFY_UPDATE | (wasNew ? ZELTO_NOTIFY_NEW : 0u) |
                     (origin == kLocalPeer ? ZELTO_NOTIFY_LOCAL : 0u);
    auto matches = [&](const Listener& l) {
      if (origin == kLocalPeer && (l.mask & ZELTO_NOTIFY_LOCAL) == 0) return false;
      return (l.mask & flags & (ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW)) != 0;
    };
    bool queued = false;
    if (auto it = m_entryListeners.find(local); it != m_entryListeners.end()) {
      for (const auto& l : it->second) {
        if (matches(*l)) {
          QueueDeliveryLocked(l, local, value, flags);
          queued = true;
        }
      }
    }
    for (const auto& l : m_prefixListeners) {
      if (matches(*l) && HasPrefix(entry.name, l->prefix)) {
        QueueDeliveryLocked(l, local, value, flags);
        queued = true;
      }
    }
    // Local writes come from a caller that is not waiting in ApplyRemote.
    if (queued && origin == kLocalPeer) m_dispatchCv.NotifyOne();
  }

  if (m_activeSubscribers == 0) return false;
  auto slot = m_pendingIndex.find(entry.name);
  if (slot != m_pendingIndex.end() && m_pending[slot->second].origin == origin) {
    m_pending[slot->second].value = std::move(value);
  } else {
    m_pendingIndex[entry.name] = m_pending.size();
    m_pending.push_back(Change{entry.name, std::move(value), origin});
  }
  return m_pending.size() == 1;
}

void Instance::QueueDeliveryLocked(const std::shared_ptr<Listener>& listener, uint32_t local,
                                   const std::shared_ptr<const Value>& value, unsigned flags) {
  if (m_stopping) return;
  EntryNotification n;
  n.listener = MakeHandle(m_index, listener->id);
  n.entry = MakeHandle(m_index, local);
  n.name = m_entries[local - 1].name;
  n.value = value;
  n.flags = flags;
  m_deliveries.push_back(Delivery{listener, std::move(n), {}});
}

uint64_t Instance::Version() {
  drivora::MutexLock lock(m_mutex);
  return m_version;
}

std::vector<EntryInfo> Instance::List(std::string_view prefix, uint64_t* version) {
  std::vector<EntryInfo> out;
  {
    drivora::MutexLock lock(m_mutex);
    if (version != nullptr) *version = m_version;
    for (size_t i = 0; i < m_entries.size(); ++i) {
      const Entry& e = m_entries[i];
      if (e.value && HasPrefix(e.name, prefix))
        out.push_back(EntryInfo{e.name, MakeHandle(m_index, static_cast<uint32_t>(i + 1)), e.value});
    }
  }
  std::sort(out.begin(), out.end(), [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
  return out;
}

uint32_t Instance::AddListener(uint32_t entryLocal, std::string_view prefix, EntryListenerCallback callback,
                               unsigned mask) {
  if (!callback) return 0;
  auto listener = std::make_shared<Listener>();
  listener->entry = entryLocal;
  listener->prefix = std::string(prefix);
  listener->callback = std::move(callback);
  listener->mask = mask;
  {
    drivora::MutexLock lock(m_mutex);
    if (m_stopping || m_nextListenerId > kLocalMask) return 0;
    if (entryLocal != 0 && entryLocal > m_entries.size()) return 0;
    listener->id = m_nextListenerId++;
    m_listeners.emplace(listener->id, listener);
    if (entryLocal != 0) {
      m_entryListeners[entryLocal].push_back(listener);
    } else {
      m_prefixListeners.push_back(listener);
    }
    if (mask & ZELTO_NOTIFY_IMMEDIATE) {
      for (size_t i = 0; i < m_entries.size(); ++i) {
        uint32_t local = static_cast<uint32_t>(i + 1);
        const Entry& e = m_entries[i];
        bool wanted = entryLocal != 0 ? local == entryLocal : HasPrefix(e.name, listener->prefix);
        if (wanted && e.value) QueueDeliveryLocked(listener, local, e.value, ZELTO_NOTIFY_IMMEDIATE);
      }
    }
  }
  m_dispatchCv.NotifyOne();
  return listener->id;
}

void Instance::RemoveListener(uint32_t id) {
  drivora::MutexLock lock(m_mutex);
  auto it = m_listeners.find(id);
  if (it == m_listeners.end()) return;
  std::shared_ptr<Listener> listener = it->second;
  m_listeners.erase(it);
  listener->removed = true;
  auto drop = [&](std::vector<std::shared_ptr<Listener>>& v) {
    v.erase(std::remove(v.begin(), v.end(), listener), v.end());
  };
  if (listener->entry != 0) {
    auto& v = m_entryListeners[listener->entry];
    drop(v);
    if (v.empty()) m_entryListeners.erase(listener->entry);
  } else {
    drop(m_prefixListeners);
  }
  if (std::this_thread::get_id() == m_dispatcher.get_id()) return;
  while (m_runningListener == id) m_listenerIdleCv.Wait(m_mutex);
  // Destroy the callable before returning: it may be code of a plug-in that
  // is about to be unloaded, and queued deliveries still hold the record.
  EntryListenerCallback doomed = std::move(listener->callback);
  listener->callback = nullptr;
  lock.Unlock();
}

void Instance::DispatchLoop() {
  drivora::MutexLock lock(m_mutex);
  for (;;) {
    while (!m_stopping && m_deliveries.empty()) m_dispatchCv.Wait(m_mutex);
    if (m_stopping) break;
    Delivery d = std::move(m_deliveries.front());
    m_deliveries.pop_front();
    if (m_urgentDeliveries > 0) --m_urgentDeliveries;
    if (d.superseded) continue;
    if (!d.listener) {
      const uint64_t hold = d.hold;
      const bool urgent = d.urgent;
      // The round first: it carries the write and the listeners' answer to
      // every client, the writer's ack after it.
      if (hold != 0 && CloseHoldLocked(hold, urgent)) {
        // The publisher is free: the round goes out from here, with no
        // further thread hand-off, and the publisher ends it (PublishLoop).
        Round round = TakeRoundLocked();
        lock.Unlock();
        HandOut(round);
        lock.Lock();
        m_roundToEnd = std::move(round);
        m_publishCv.NotifyOne();
      }
      if (d.handled) {
        lock.Unlock();
        d.handled();
        d = Delivery{};  // its captures may hold a session: let go outside the lock
        lock.Lock();
      }
      continue;
    }
    if (d.listener->removed) continue;
    m_runningListener = d.listener->id;
    lock.Unlock();
    try {
      d.listener->callback(d.notification);
    } catch (...) {
      // A listener's failure is its own; the other listeners still run. It is
      // told once, so that one failing on every call neither goes unseen nor
      // floods stderr.
      if (!d.listener->failureReported) {
        d.listener->failureReported = true;
        std::fprintf(stderr, "zelto: the listener of %s failed: %s (its later failures are not reported)\n",
                     d.notification.name.c_str(), CurrentExceptionText());
      }
    }
    d = Delivery{};  // let go of the value outside the lock
    lock.Lock();
    m_runningListener = 0;
    m_listenerIdleCv.NotifyAll();
  }
  m_runningListener = 0;
  m_listenerIdleCv.NotifyAll();
}

}  // namespace zelto::detail
