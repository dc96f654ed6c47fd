// Slots.cpp: admission to the two pools and the pre-token pool's eviction.
#include "net/Slots.h"

#include <algorithm>

namespace zelto::net {

Slots::Slots(const ServerLimits& limits)
    : m_maxMain(limits.maxConnections), m_maxUnauthenticated(limits.maxUnauthenticated) {}

size_t Slots::Limit(Pool pool) const { return pool == Pool::kMain ? m_maxMain : m_maxUnauthenticated; }

// Walks the whole map, so dead slots of either pool are given back whichever call brought it here.
void Slots::SweepLocked() {
  for (auto it = m_slots.begin(); it != m_slots.end();) {
    if (it->second.connection.expired()) {
      // An evicted slot left the count when it gave way; taking it off again could wrap the
      // unsigned count.
      if (!it->second.evicted) --AdmittedLocked(it->second.pool);
      it = m_slots.erase(it);
    } else {
      ++it;
    }
  }
}

bool Slots::Admit(const std::shared_ptr<Connection>& connection, Pool pool, bool spoke, bool* evictedOne) {
  *evictedOne = false;
  // Outlives the lock below: should this be the last reference, the session's destructor calls
  // Release, which takes m_mutex itself.
  std::shared_ptr<Connection> evicted;
  {
    drivora::MutexLock lock(m_mutex);
    SweepLocked();  // also frees the key, should a dead connection's address be reused
    if (m_stopping) return false;
    if (AdmittedLocked(pool) >= Limit(pool)) {
      if (pool == Pool::kMain) return false;
      // The oldest that has sent nothing, else the oldest.
      Slot* oldest = nullptr;
      for (auto& [raw, slot] : m_slots) {
        if (slot.pool != pool || slot.evicted) continue;
        // With orders 3 (spoke), 5 and 7 (both silent), 5 gives way, in whatever order the map
        // yields them.
        if (!oldest || (oldest->spoke && !slot.spoke) ||
            (oldest->spoke == slot.spoke && slot.order < oldest->order))
          oldest = &slot;
      }
      if (!oldest) return false;
      // The slot stays in the map until its connection is destroyed, so the map can hold more
      // entries than the counts say.
      oldest->evicted = true;
      --AdmittedLocked(pool);
      evicted = oldest->connection.lock();
      *evictedOne = true;
    }
    if (!m_slots.emplace(connection.get(), Slot{connection, pool, ++m_admissions, false, spoke}).second)
      return false;
    ++AdmittedLocked(pool);
  }
  if (evicted) evicted->Evict();
  return true;
}

// `from` must still be alive here, or the sweep drops its slot before the lookup. Pool and evicted
// flag carry over, so the counts stay as they are.
void Slots::Transfer(const Connection* from, const std::shared_ptr<Connection>& to) {
  drivora::MutexLock lock(m_mutex);
  // A destroyed session may have left its slot under `to`'s address; it is
  // given back first, or overwriting it would leak its count.
  SweepLocked();
  auto it = m_slots.find(from);
  if (it == m_slots.end()) return;
  Slot slot{to, it->second.pool, it->second.order, it->second.evicted, it->second.spoke};
  m_slots.erase(it);
  m_slots[to.get()] = std::move(slot);
}

void Slots::NoteRequestRead(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  if (auto it = m_slots.find(connection); it != m_slots.end()) it->second.spoke = true;
}

bool Slots::Promote(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  auto it = m_slots.find(connection);
  if (it == m_slots.end() || it->second.evicted) return false;
  if (it->second.pool == Pool::kMain) return true;
  // Checked under the same lock as the move, so two sessions cannot both take the last main slot.
  if (AdmittedLocked(Pool::kMain) >= Limit(Pool::kMain)) return false;
  --AdmittedLocked(Pool::kUnauthenticated);
  ++AdmittedLocked(Pool::kMain);
  it->second.pool = Pool::kMain;
  return true;
}

// Needs no argument: once a shared_ptr-owned session's destructor runs, its weak_ptr has expired,
// and the sweep finds it.
void Slots::Release() {
  drivora::MutexLock lock(m_mutex);
  SweepLocked();
}

void Slots::Stop() {
  drivora::MutexLock lock(m_mutex);
  m_stopping = true;
}

// Evicted connections are left out, even those not destroyed yet.
size_t Slots::AdmittedCount() const {
  drivora::MutexLock lock(m_mutex);
  return m_admitted[0] + m_admitted[1];
}

size_t Slots::AdmittedCount(Pool pool) const {
  drivora::MutexLock lock(m_mutex);
  return m_admitted[static_cast<int>(pool)];
}

}  // namespace zelto::net
