// WriteFilter.h: which clients' writes the server refuses before they reach
// the table: keys under a read-only prefix, and keys that would take the
// table past its limits of entries or bytes (the table's budget).
//
// The budget counts every key the instance holds, as far as the server has
// seen (entries are never deleted), with what it takes in a snapshot: the
// writes it lets through, each feed round's changes and, when the feed wakes
// after sleeping, a reading of the whole table.
//
// Threads: every call is thread-safe. Filter runs on the network threads,
// NoteChanges on the thread handing out a feed round, Recount on the snapshot
// worker. The instance's mutex is taken while m_mutex is held (Recount
// reads the table), never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/MessageCodec.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto::net {

class WriteFilter {
 public:
  // Reads readOnlyPrefixes, limits.maxTableEntries and limits.maxTableBytes.
  WriteFilter(ZELTO_Inst inst, const ServerOptions& options);
  WriteFilter(const WriteFilter&) = delete;
  WriteFilter& operator=(const WriteFilter&) = delete;

  // Refuses the writes that may not be applied (read-only prefix in any
  // letter case, table full, table too large), appending one error each,
  // with `id`, to *errors; the rest stay in *writes, in order, and count in
  // the budget from now on.
  void Filter(std::vector<RemoteWrite>* writes, std::optional<int64_t> id, std::vector<WireError>* errors)
      EXCLUDES(m_mutex);
  // True when `key` lies under a read-only prefix (in any letter case).
  bool IsReadOnly(std::string_view key) const;
  // Counts what a feed round stored: the latest change of each key.
  void NoteChanges(const std::vector<Change>& latest) EXCLUDES(m_mutex);
  // Reads every key of the instance again.
  void Recount() EXCLUDES(m_mutex);

  // The keys and bytes counted; for tests.
  size_t KeyCount() const EXCLUDES(m_mutex);
  size_t TableBytes() const EXCLUDES(m_mutex);

 private:
  void NoteLocked(const std::string& key, size_t bytes) REQUIRES(m_mutex);

  // Constant after construction.
  const ZELTO_Inst m_inst;
  const std::vector<std::string> m_readOnlyPrefixes;
  const size_t m_maxEntries;
  const size_t m_maxBytes;

  mutable drivora::Mutex m_mutex;
  // Each key with what it takes in a snapshot, and their sum.
  std::unordered_map<std::string, size_t> m_keyBytes GUARDED_BY(m_mutex);
  size_t m_tableBytes GUARDED_BY(m_mutex) = 0;
};

}  // namespace zelto::net
