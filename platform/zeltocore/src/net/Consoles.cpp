// Consoles.cpp: the console rule's bookkeeping and its writes.
#include "net/Consoles.h"

#include <algorithm>
#include <cstdio>

namespace zelto::net {

namespace {

bool IsTrueBoolean(const Value& v) { return v.IsBoolean() && v.GetBoolean() != 0; }

// The Consoles whose Apply runs on this thread: a `handled` called inline
// there must not take its lock again.
thread_local const Consoles* t_applying = nullptr;

}  // namespace

Consoles::Consoles(ZELTO_Inst inst, ConsoleOptions options) : m_inst(inst), m_options(std::move(options)) {}

bool Consoles::IsHoldKey(const std::string& key) const {
  const auto& keys = m_options.holdKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool Consoles::IsFeedKey(const std::string& key) const {
  for (const std::string& prefix : m_options.feedPrefixes)
    if (key.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

bool Consoles::AnyHoldKeyTrueLocked() const {
  for (const std::string& key : m_options.holdKeys) {
    auto v = GetEntryValue(GetEntry(m_inst, key));
    if (v && IsTrueBoolean(*v)) return true;
  }
  return false;
}

void Consoles::LockCounted() {
  if (m_mutex.TryLock()) return;
  m_lockWaits.fetch_add(1, std::memory_order_release);
  m_mutex.Lock();
}

bool Consoles::TakesControl(bool console, const std::vector<RemoteWrite>& writes) const {
  return console && std::any_of(writes.begin(), writes.end(), [&](const RemoteWrite& w) {
           return IsTrueBoolean(*w.value) && IsHoldKey(w.key);
         });
}

void Consoles::Apply(PeerId peer, bool console, const std::vector<RemoteWrite>& writes,
                     std::function<void()> handled, bool urgent) {
  const bool holds = TakesControl(console, writes);
  const bool feeds =
      std::any_of(writes.begin(), writes.end(), [&](const RemoteWrite& w) { return IsFeedKey(w.key); });
  if (!holds && !feeds) {
    ApplyRemoteWritesThen(m_inst, peer, writes, std::move(handled), urgent);
    return;
  }
  // A hold write stays pending until the listeners it woke have returned:
  // until then a hold key may read false for a moment (a listener of an
  // older write putting back the value it knew), which is no release.
  auto inlineDone = std::make_shared<bool>(false);
  if (holds) {
    handled = [this, peer, inlineDone, handled = std::move(handled)] {
      if (t_applying == this) {
        *inlineDone = true;  // inside Apply below, which holds m_mutex
      } else {
        HoldWriteHandled(peer);
      }
      if (handled) handled();
    };
  }
  // Stored and noted as one step: a release that reads the table after this
  // finds the true stored, one that read it before has cleared the holders
  // already; a loss finds each feed entry's writer as the table holds it.
  // `handled` may run inline here: it must not call back into this class.
  LockCounted();
  if (holds) {
    ++m_holders[peer];
    ++m_pendingHoldWrites;
  }
  t_applying = this;
  // A console taking control goes out as soon as the plug-in has answered,
  // as a disable does, but behind the calls already queued (an older
  // disable among them).
  const WriteUrgency urgency = urgent  ? WriteUrgency::kUrgent
                               : holds ? WriteUrgency::kPrompt
                                       : WriteUrgency::kNormal;
  ApplyRemoteWritesThen(m_inst, peer, writes, std::move(handled), urgency);
  t_applying = nullptr;
  for (const RemoteWrite& w : writes) {
    if (!IsFeedKey(w.key)) continue;
    m_lastFeeder[w.key] = peer;
    if (console) m_fed[peer].insert(w.key);
  }
  if (*inlineDone) HoldWriteHandledLocked(peer);
  m_mutex.Unlock();
}

void Consoles::HoldWriteHandled(PeerId console) {
  LockCounted();
  HoldWriteHandledLocked(console);
  m_mutex.Unlock();
}

void Consoles::HoldWriteHandledLocked(PeerId console) {
  if (auto it = m_holders.find(console); it != m_holders.end() && it->second > 0) --it->second;
  if (m_pendingHoldWrites > 0) --m_pendingHoldWrites;
  ReleaseIfIdleLocked();
}

void Consoles::ReleaseIfIdleLocked() {
  if (m_pendingHoldWrites != 0) return;  // its `handled` checks again
  const bool anyTrue = AnyHoldKeyTrueLocked();
  if (m_releaseChecked) m_releaseChecked();
  if (!anyTrue) m_holders.clear();
}

void Consoles::NoteBatch(const std::vector<Change>& batch) {
  if (m_options.holdKeys.empty()) return;
  bool holdKeyChanged = false;
  for (const Change& c : batch) holdKeyChanged = holdKeyChanged || IsHoldKey(c.key);
  if (!holdKeyChanged) return;
  LockCounted();
  ReleaseIfIdleLocked();
  m_mutex.Unlock();
}

bool Consoles::Holds(PeerId console) const {
  drivora::MutexLock lock(m_mutex);
  return m_holders.count(console) != 0;
}

void Consoles::Lost(PeerId console, const std::string& name, const std::string& why) {
  size_t rested = 0;
  bool released = false;
  {
    drivora::MutexLock lock(m_mutex);
    // A hold write of its own still pending counts as true: its listeners
    // may yet put it back in the table.
    size_t pendingHoldWrites = 0;
    bool held = false;
    if (auto it = m_holders.find(console); it != m_holders.end()) {
      held = true;
      pendingHoldWrites = it->second;
      m_holders.erase(it);
    }
    std::unordered_set<std::string> fed;
    if (auto it = m_fed.find(console); it != m_fed.end()) {
      fed = std::move(it->second);
      m_fed.erase(it);
    }
    // What it fed goes to rest first: the robot may stay enabled by another
    // console, and must not act on this one's last input meanwhile. Only an
    // entry whose last client write is its own: a newer write by anyone
    // else stands. Every client's feed write is stored under this lock, so
    // none can land between the check and the rest write.
    std::vector<RemoteWrite> rest;
    if (m_options.neutral) {
      for (const std::string& key : fed) {
        auto writer = m_lastFeeder.find(key);
        if (writer == m_lastFeeder.end() || writer->second != console) continue;
        writer->second = m_lossPeer;
        auto now = GetEntryValue(GetEntry(m_inst, key));
        if (!now) continue;
        auto neutral = m_options.neutral(key, *now);
        if (neutral && !(*neutral == *now)) rest.push_back(RemoteWrite{key, std::move(neutral)});
      }
    }
    if (!rest.empty()) ApplyRemoteWrites(m_inst, m_lossPeer, rest);
    rested = rest.size();
    // Held control, but the robot may have been stopped since by other
    // means. Checked and written as one step: no console can take control
    // in between, as its true is stored under this lock.
    released = held && !m_options.lossWrites.empty() && (pendingHoldWrites != 0 || AnyHoldKeyTrueLocked());
    if (released) ApplyRemoteWrites(m_inst, m_lossPeer, m_options.lossWrites);
  }
  if (rested != 0)
    std::fprintf(stderr, "zelto server: console \"%s\" lost (%s): %zu entr%s it fed set neutral\n",
                 name.c_str(), why.c_str(), rested, rested == 1 ? "y" : "ies");
  if (released)
    std::fprintf(stderr, "zelto server: console \"%s\" lost (%s) while holding control: releasing it\n",
                 name.c_str(), why.c_str());
}

}  // namespace zelto::net
