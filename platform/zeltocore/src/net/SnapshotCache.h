// SnapshotCache.h: the snapshot frame of the table, encoded once per table
// version and shared by every session that asks while it holds.
//
// Threads: thread-safe, but meant for the snapshot worker only: with the
// table at its byte limit an encoding takes milliseconds, which must not
// hold up a network thread. The instance's mutex is taken while m_mutex is
// held (reading the table), never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drivora/thread_safety.h"
#include "zelto/peer.h"

namespace zelto::net {

class SnapshotCache {
 public:
  explicit SnapshotCache(ZELTO_Inst inst) : m_inst(inst) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The snapshot frame of the table as it stands: the last one while no
  // change was stored since it was read, else a new one. Never null.
  std::shared_ptr<const std::string> Current() EXCLUDES(m_mutex);

 private:
  const ZELTO_Inst m_inst;  // constant after construction

  drivora::Mutex m_mutex;
  // The last snapshot and its table version.
  std::shared_ptr<const std::string> m_snapshot GUARDED_BY(m_mutex);
  uint64_t m_version GUARDED_BY(m_mutex) = 0;
};

}  // namespace zelto::net
