// Slots.h: the server's connection slots, in two pools, and who holds them.
//
// Every admitted connection holds one slot, in one of two pools: the main
// pool (ServerLimits::maxConnections) or, when a token is set, the pre-token
// pool (maxUnauthenticated, at least 1 once normalized) until its hello's token is accepted.
// A slot belongs to its connection: it comes back once the connection is
// destroyed (the sessions' destructors call Release) and follows the socket
// to the session that takes it over (Transfer).
//
// Threads: every call is thread-safe. Admit runs on the listener's strand,
// the rest on the network threads, Release on whichever thread destroys a
// session. A connection that gives way is evicted after m_mutex is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "drivora/thread_safety.h"
#include "net/Connection.h"
#include "zelto/server.h"

namespace zelto::net {

class Slots {
 public:
  enum class Pool { kMain, kUnauthenticated };

  explicit Slots(const ServerLimits& limits);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot of `pool` for `connection`; false when the main pool is
  // full, `connection` holds a slot already, or Stop has run. A full
  // pre-token pool takes the newcomer all the same: the connection that has
  // held a pre-token slot longest without sending anything gives way, or,
  // when every one has sent its request, the one that has held its slot
  // longest. It is evicted and *evictedOne set (the caller counts it as
  // refused). So clients that connect without the token and send nothing,
  // however fast they reconnect, never push out one on its way to hello,
  // and those that do send turn the pool over oldest first.
  // `spoke`: bytes from the client were waiting already at its accept.
  bool Admit(const std::shared_ptr<Connection>& connection, Pool pool, bool spoke, bool* evictedOne)
      EXCLUDES(m_mutex);
  // `connection`, of the pre-token pool, has sent a whole HTTP request.
  void NoteRequestRead(const Connection* connection) EXCLUDES(m_mutex);
  // Moves `from`'s slot to `to`; nothing when `from` holds none.
  void Transfer(const Connection* from, const std::shared_ptr<Connection>& to) EXCLUDES(m_mutex);
  // Moves `connection` from the pre-token pool to the main pool. True when it
  // holds a main slot now (or held one already); false when the main pool is
  // full (it keeps its pre-token slot), it holds no slot or it was evicted.
  bool Promote(const Connection* connection) EXCLUDES(m_mutex);
  // Gives back the slots of connections that no longer exist.
  void Release() EXCLUDES(m_mutex);
  // Refuses every later Admit; the slots held stay held.
  void Stop() EXCLUDES(m_mutex);

  size_t AdmittedCount() const EXCLUDES(m_mutex);  // both pools
  size_t AdmittedCount(Pool pool) const EXCLUDES(m_mutex);
  // Connections refused at once (no free slot, no descriptor to spare) or
  // evicted from the pre-token pool.
  void NoteRefused() { m_refused.fetch_add(1, std::memory_order_relaxed); }
  uint64_t RefusedCount() const { return m_refused.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::weak_ptr<Connection> connection;  // expired once it is destroyed
    Pool pool = Pool::kMain;
    uint64_t order = 0;    // of admission, for the pre-token pool's eviction
    bool evicted = false;  // gave way: closing, counted in no pool
    bool spoke = false;    // bytes waited at its accept, or a whole HTTP request came
  };

  size_t Limit(Pool pool) const;
  size_t& AdmittedLocked(Pool pool) REQUIRES(m_mutex) { return m_admitted[static_cast<int>(pool)]; }
  // Drops the slots of destroyed connections.
  void SweepLocked() REQUIRES(m_mutex);

  // Constant after construction.
  const size_t m_maxMain;
  const size_t m_maxUnauthenticated;

  mutable drivora::Mutex m_mutex;
  std::unordered_map<const Connection*, Slot> m_slots GUARDED_BY(m_mutex);
  size_t m_admitted[2] GUARDED_BY(m_mutex) = {0, 0};  // slots held, by pool
  uint64_t m_admissions GUARDED_BY(m_mutex) = 0;
  bool m_stopping GUARDED_BY(m_mutex) = false;

  std::atomic<uint64_t> m_refused{0};  // not guarded: atomic
};

}  // namespace zelto::net
