// SnapshotCache.cpp: the shared snapshot frame and when it is read again.
#include "net/SnapshotCache.h"

#include "net/MessageCodec.h"

namespace zelto::net {

std::shared_ptr<const std::string> SnapshotCache::Current() {
  drivora::MutexLock lock(m_mutex);
  // A snapshot still holds when no change was stored since it was read: the
  // caller is a sink already, so every later change reaches it as an update.
  if (m_snapshot && GetTableVersion(m_inst) == m_version) return m_snapshot;
  uint64_t version = 0;
  auto entries = GetEntriesAndVersion(m_inst, "", &version);
  m_snapshot.reset();  // the old one goes before the new one is built
  m_snapshot = std::make_shared<const std::string>(EncodeSnapshot(entries));
  m_version = version;
  return m_snapshot;
}

}  // namespace zelto::net
