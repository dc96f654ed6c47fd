// WriteFilter.cpp: the read-only prefixes and the table's budget.
#include "net/WriteFilter.h"

#include <string_view>

namespace zelto::net {

namespace {

// What an entry takes in a snapshot, about: its key and its value as the
// protocol encodes it (a control character in a string takes six bytes).
size_t EntryBytes(const std::string& key, const Value& value) {
  return key.size() + 32 + EncodedValueBytes(value);  // 32: quotes, kind and member names
}

// A prefix holds in any letter case: "/Ostrel/x" is another key of the
// table, but on the operator's screen it passes for the host's "/ostrel/x".
bool UnderPrefix(std::string_view key, std::string_view prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(key[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace

WriteFilter::WriteFilter(ZELTO_Inst inst, const ServerOptions& options)
    : m_inst(inst),
      m_readOnlyPrefixes(options.readOnlyPrefixes),
      m_maxEntries(options.limits.maxTableEntries),
      m_maxBytes(options.limits.maxTableBytes) {}

void WriteFilter::NoteLocked(const std::string& key, size_t bytes) {
  auto [it, added] = m_keyBytes.emplace(key, bytes);
  if (!added) {
    m_tableBytes -= it->second;
    it->second = bytes;
  }
  m_tableBytes += bytes;
}

bool WriteFilter::IsReadOnly(std::string_view key) const {
  for (const std::string& prefix : m_readOnlyPrefixes)
    if (!prefix.empty() && UnderPrefix(key, prefix)) return true;
  return false;
}

void WriteFilter::Filter(std::vector<RemoteWrite>* writes, std::optional<int64_t> id,
                         std::vector<WireError>* errors) {
  std::vector<RemoteWrite> kept;
  kept.reserve(writes->size());
  drivora::MutexLock lock(m_mutex);
  for (RemoteWrite& w : *writes) {
    bool readOnly = false;
    for (const std::string& prefix : m_readOnlyPrefixes) {
      if (!prefix.empty() && UnderPrefix(w.key, prefix)) {
        errors->push_back(
            WireError{std::string(code::kReadOnly), w.key,
                      "entries under " + prefix + " are published by the host and cannot be written", id});
        readOnly = true;
        break;
      }
    }
    if (readOnly) continue;
    auto known = m_keyBytes.find(w.key);
    if (known == m_keyBytes.end() && m_keyBytes.size() >= m_maxEntries) {
      errors->push_back(WireError{std::string(code::kTableFull), w.key,
                                  "the table already holds " + std::to_string(m_maxEntries) + " entries",
                                  id});
      continue;
    }
    const size_t before = known == m_keyBytes.end() ? 0 : known->second;
    const size_t after = EntryBytes(w.key, *w.value);
    if (after > before && m_tableBytes - before + after > m_maxBytes) {
      errors->push_back(WireError{
          std::string(code::kTableTooLarge), w.key,
          "the table would hold more than " + std::to_string(m_maxBytes) + " bytes of keys and values", id});
      continue;
    }
    NoteLocked(w.key, after);
    kept.push_back(std::move(w));
  }
  writes->swap(kept);
}

void WriteFilter::NoteChanges(const std::vector<Change>& latest) {
  drivora::MutexLock lock(m_mutex);
  for (const Change& c : latest)
    if (c.value) NoteLocked(c.key, EntryBytes(c.key, *c.value));
}

void WriteFilter::Recount() {
  // Read under the lock, so that a round noting a later change of a key
  // cannot come before this older reading of it.
  drivora::MutexLock lock(m_mutex);
  for (const EntryInfo& e : GetEntries(m_inst, ""))
    if (e.value) NoteLocked(e.name, EntryBytes(e.name, *e.value));
}

size_t WriteFilter::KeyCount() const {
  drivora::MutexLock lock(m_mutex);
  return m_keyBytes.size();
}

size_t WriteFilter::TableBytes() const {
  drivora::MutexLock lock(m_mutex);
  return m_tableBytes;
}

}  // namespace zelto::net
