// SharedState.cpp: connection bookkeeping and the fan-out of changes.
//
// An update frame is encoded once per batch for every session that made none
// of its changes; a session whose peer made the latest change of some key
// gets its own copy with "own": true on those keys. The frames and the list
// of changes they were made from are shared (immutable) between sessions; a
// session that is behind merges the changes instead of queuing the frame.
#include "net/SharedState.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace zelto::net {

namespace {

CodecLimits ToCodecLimits(const ServerLimits& limits) {
  CodecLimits c;
  c.maxKeyBytes = limits.maxKeyBytes;
  c.maxStringBytes = limits.maxStringBytes;
  c.maxEntriesPerMessage = limits.maxEntriesPerMessage;
  return c;
}

// What an entry takes in a snapshot, about: its key and its value as the
// protocol encodes it (a control character in a string takes six bytes).
size_t EntryBytes(const std::string& key, const Value& value) {
  return key.size() + 32 + EncodedValueBytes(value);  // 32: quotes, kind and member names
}

}  // namespace

void SharedState::NoteEntryBytesLocked(const std::string& key, size_t bytes) {
  auto [it, added] = m_keyBytes.emplace(key, bytes);
  if (!added) {
    m_tableBytes -= it->second;
    it->second = bytes;
  }
  m_tableBytes += bytes;
}

SharedState::SharedState(ZELTO_Inst inst, ServerOptions options, uint16_t port,
                         asio::any_io_executor snapshots)
    : m_inst(inst),
      m_options(std::move(options)),
      m_codecLimits(ToCodecLimits(m_options.limits)),
      m_port(port),
      m_snapshots(std::move(snapshots)),
      m_consoles(inst, m_options.console) {}

bool SharedState::Add(const std::shared_ptr<Connection>& connection) {
  drivora::MutexLock lock(m_mutex);
  if (m_stopping) return false;
  m_connections.emplace(connection.get(), connection);
  return true;
}

void SharedState::Remove(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  m_connections.erase(connection);
}

size_t SharedState::PoolLimit(Pool pool) const {
  return pool == Pool::kMain ? m_options.limits.maxConnections
                             : std::max<size_t>(1, m_options.limits.maxUnauthenticated);
}

void SharedState::SweepSlotsLocked() {
  for (auto it = m_slots.begin(); it != m_slots.end();) {
    if (it->second.connection.expired()) {
      if (!it->second.evicted) --m_admitted[static_cast<int>(it->second.pool)];
      it = m_slots.erase(it);
    } else {
      ++it;
    }
  }
}

bool SharedState::Admit(const std::shared_ptr<Connection>& connection, Pool pool, bool spoke,
                        bool* evictedOne) {
  *evictedOne = false;
  std::shared_ptr<Connection> evicted;
  {
    drivora::MutexLock lock(m_mutex);
    SweepSlotsLocked();  // also frees the key, should a dead connection's address be reused
    if (m_stopping) return false;
    if (m_admitted[static_cast<int>(pool)] >= PoolLimit(pool)) {
      if (pool == Pool::kMain) return false;
      // The oldest that has sent nothing, else the oldest.
      Slot* oldest = nullptr;
      for (auto& [raw, slot] : m_slots) {
        if (slot.pool != pool || slot.evicted) continue;
        if (!oldest || (oldest->spoke && !slot.spoke) ||
            (oldest->spoke == slot.spoke && slot.order < oldest->order))
          oldest = &slot;
      }
      if (!oldest) return false;
      oldest->evicted = true;
      --m_admitted[static_cast<int>(pool)];
      evicted = oldest->connection.lock();
      *evictedOne = true;
    }
    if (!m_slots.emplace(connection.get(), Slot{connection, pool, ++m_admissions, false, spoke}).second)
      return false;
    ++m_admitted[static_cast<int>(pool)];
  }
  if (evicted) evicted->Evict();
  return true;
}

void SharedState::Transfer(const Connection* from, const std::shared_ptr<Connection>& to) {
  drivora::MutexLock lock(m_mutex);
  // A destroyed session may have left its slot under `to`'s address; it is
  // given back first, or overwriting it would leak its count.
  SweepSlotsLocked();
  auto it = m_slots.find(from);
  if (it == m_slots.end()) return;
  Slot slot{to, it->second.pool, it->second.order, it->second.evicted, it->second.spoke};
  m_slots.erase(it);
  m_slots[to.get()] = std::move(slot);
}

void SharedState::NoteRequestRead(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  if (auto it = m_slots.find(connection); it != m_slots.end()) it->second.spoke = true;
}

bool SharedState::Promote(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  auto it = m_slots.find(connection);
  if (it == m_slots.end() || it->second.evicted) return false;
  if (it->second.pool == Pool::kMain) return true;
  if (m_admitted[static_cast<int>(Pool::kMain)] >= PoolLimit(Pool::kMain)) return false;
  --m_admitted[static_cast<int>(Pool::kUnauthenticated)];
  ++m_admitted[static_cast<int>(Pool::kMain)];
  it->second.pool = Pool::kMain;
  return true;
}

void SharedState::Release() {
  drivora::MutexLock lock(m_mutex);
  SweepSlotsLocked();
}

size_t SharedState::AdmittedCount() const {
  drivora::MutexLock lock(m_mutex);
  return m_admitted[0] + m_admitted[1];
}

size_t SharedState::AdmittedCount(Pool pool) const {
  drivora::MutexLock lock(m_mutex);
  return m_admitted[static_cast<int>(pool)];
}

void SharedState::SetFeed(uint32_t subscription) {
  drivora::MutexLock lock(m_mutex);
  m_feed = subscription;
  // Asleep from the start, with the keys not counted yet: the first client
  // wakes it and has them counted.
  if (m_sinks.empty()) SetSubscriberActive(m_inst, m_feed, false);
}

void SharedState::SleepFeedLocked() {
  SetSubscriberActive(m_inst, m_feed, false);
  m_sleptAtVersion = GetTableVersion(m_inst);
}

void SharedState::AddSink(const std::shared_ptr<UpdateSink>& sink, PeerId peer) {
  bool recount = false;
  {
    drivora::MutexLock lock(m_mutex);
    if (m_stopping) return;
    // The feed sleeps while nobody receives updates: a robot that changes
    // its view at every tick then costs no round of the feed per tick.
    if (m_sinks.empty() && m_feed != 0) {
      SetSubscriberActive(m_inst, m_feed, true);
      recount = GetTableVersion(m_inst) != m_sleptAtVersion;
    }
    m_sinks[sink.get()] = Sink{sink, peer};
  }
  // What changed while it slept reached no round: the table's bytes are read
  // again on the snapshot worker (a whole table is milliseconds' work), ahead
  // of this session's snapshot, and so before its first message is read.
  if (recount) asio::post(m_snapshots, [self = shared_from_this()] { self->RecountKeys(); });
}

void SharedState::RemoveSink(const UpdateSink* sink) {
  drivora::MutexLock lock(m_mutex);
  if (m_sinks.erase(sink) != 0 && m_sinks.empty() && m_feed != 0) SleepFeedLocked();
}

void SharedState::RecountKeys() {
  // Read under the keys' lock, so that a round noting a later change of a
  // key cannot come before this older reading of it.
  drivora::MutexLock lock(m_keysMutex);
  for (const EntryInfo& e : GetEntries(m_inst, ""))
    if (e.value) NoteEntryBytesLocked(e.name, EntryBytes(e.name, *e.value));
}

void SharedState::FilterWrites(std::vector<RemoteWrite>* writes, std::optional<int64_t> id,
                               std::vector<WireError>* errors) {
  // A prefix holds in any letter case: "/Ostrel/x" is another key of the
  // table, but on the operator's screen it passes for the host's "/ostrel/x".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto under = [&lower](std::string_view key, std::string_view prefix) {
    if (key.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (lower(key[i]) != lower(prefix[i])) return false;
    return true;
  };
  std::vector<RemoteWrite> kept;
  kept.reserve(writes->size());
  drivora::MutexLock lock(m_keysMutex);
  for (RemoteWrite& w : *writes) {
    bool readOnly = false;
    for (const std::string& prefix : m_options.readOnlyPrefixes) {
      if (!prefix.empty() && under(w.key, prefix)) {
        errors->push_back(
            WireError{std::string(code::kReadOnly), w.key,
                      "entries under " + prefix + " are published by the host and cannot be written", id});
        readOnly = true;
        break;
      }
    }
    if (readOnly) continue;
    auto known = m_keyBytes.find(w.key);
    if (known == m_keyBytes.end() && m_keyBytes.size() >= m_options.limits.maxTableEntries) {
      errors->push_back(WireError{
          std::string(code::kTableFull), w.key,
          "the table already holds " + std::to_string(m_options.limits.maxTableEntries) + " entries", id});
      continue;
    }
    const size_t before = known == m_keyBytes.end() ? 0 : known->second;
    const size_t after = EntryBytes(w.key, *w.value);
    if (after > before && m_tableBytes - before + after > m_options.limits.maxTableBytes) {
      errors->push_back(WireError{std::string(code::kTableTooLarge), w.key,
                                  "the table would hold more than " +
                                      std::to_string(m_options.limits.maxTableBytes) +
                                      " bytes of keys and values",
                                  id});
      continue;
    }
    NoteEntryBytesLocked(w.key, after);
    kept.push_back(std::move(w));
  }
  writes->swap(kept);
}

std::vector<SettledEntry> SharedState::Settle(const std::vector<RemoteWrite>& writes) const {
  std::vector<SettledEntry> settled;
  for (size_t i = 0; i < writes.size(); ++i) {
    const RemoteWrite& w = writes[i];
    bool later = false;  // only the last write of a key counts
    for (size_t j = i + 1; j < writes.size() && !later; ++j) later = writes[j].key == w.key;
    if (later) continue;
    auto now = GetEntryValue(GetEntry(m_inst, w.key));
    if (!now || *now == *w.value) continue;
    std::string reason =
        m_options.settledReason ? m_options.settledReason(w.key, *w.value, *now) : std::string();
    settled.push_back(SettledEntry{w.key, std::move(now), std::move(reason)});
  }
  return settled;
}

void SharedState::Publish(const std::vector<Change>& batch) {
  if (batch.empty()) return;
  m_consoles.NoteBatch(batch);
  // The latest change of each key, in the order of those latest changes.
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) last[batch[i].key] = i;
  auto changes = std::make_shared<std::vector<Change>>();
  changes->reserve(last.size());
  for (size_t i = 0; i < batch.size(); ++i)
    if (last[batch[i].key] == i && batch[i].value) changes->push_back(batch[i]);
  const std::vector<Change>& latest = *changes;
  {
    drivora::MutexLock lock(m_keysMutex);
    for (const Change& c : latest) NoteEntryBytesLocked(c.key, EntryBytes(c.key, *c.value));
  }

  std::vector<std::pair<std::shared_ptr<UpdateSink>, PeerId>> sinks;
  {
    drivora::MutexLock lock(m_mutex);
    sinks.reserve(m_sinks.size());
    for (const auto& [raw, s] : m_sinks)
      if (auto sink = s.sink.lock()) sinks.emplace_back(std::move(sink), s.peer);
  }
  if (sinks.empty()) return;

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
  std::shared_ptr<const std::vector<Change>> shared = std::move(changes);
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
    sink->SendUpdate(shared, std::move(frame));
  }
  sinks.clear();  // a sink's last reference must not outlive the round here
  // The round lasts until the network threads have taken it: the instance
  // paces the next one by how long this took (see PublishLoop).
  drivora::MutexLock lock(m_roundMutex);
  const auto deadline = std::chrono::steady_clock::now() + kRoundWait;
  while (m_untaken != 0)
    if (!m_roundTaken.WaitUntil(m_roundMutex, deadline)) break;
}

void SharedState::NoteRoundHanded() {
  drivora::MutexLock lock(m_roundMutex);
  ++m_untaken;
}

void SharedState::NoteRoundTaken() {
  {
    drivora::MutexLock lock(m_roundMutex);
    if (m_untaken > 0) --m_untaken;
    if (m_untaken != 0) return;
  }
  m_roundTaken.NotifyOne();
}

std::shared_ptr<const std::string> SharedState::Snapshot() {
  drivora::MutexLock lock(m_snapshotMutex);
  // A snapshot still holds when no change was stored since it was read: the
  // caller is a sink already, so every later change reaches it as an update.
  if (m_snapshot && GetTableVersion(m_inst) == m_snapshotVersion) return m_snapshot;
  uint64_t version = 0;
  auto entries = GetEntriesAndVersion(m_inst, "", &version);
  m_snapshot.reset();  // the old one goes before the new one is built
  m_snapshot = std::make_shared<const std::string>(EncodeSnapshot(entries));
  m_snapshotVersion = version;
  return m_snapshot;
}

void SharedState::ShutdownAll() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    drivora::MutexLock lock(m_mutex);
    m_stopping = true;
    m_sinks.clear();
    for (const auto& [raw, weak] : m_connections)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  for (const auto& c : connections) c->Shutdown();
}

void SharedState::NoteHeldByDispatcher() {
  drivora::MutexLock lock(m_holdMutex);
  ++m_dispatcherHolds;
}

void SharedState::NoteGivenBackByDispatcher() {
  {
    drivora::MutexLock lock(m_holdMutex);
    if (--m_dispatcherHolds != 0) return;
  }
  m_holdsEnded.NotifyAll();
}

bool SharedState::WaitUntilDispatcherHoldsNone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  drivora::MutexLock lock(m_holdMutex);
  while (m_dispatcherHolds != 0)
    if (!m_holdsEnded.WaitUntil(m_holdMutex, deadline)) return m_dispatcherHolds == 0;
  return true;
}

}  // namespace zelto::net
