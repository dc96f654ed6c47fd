// Consoles.h: the console rule (ConsoleOptions in zelto/server.h): which
// consoles hold control, which feed entries each client wrote last, and what
// the server writes when a console is lost.
//
// The rule's checks and the acts they decide are one step under m_mutex:
//  - a client's writes that the rule cares about (a console's true to a hold
//    key, anyone's write to a feed entry) are stored and noted together, so
//    no release or loss can fall between the store and the note;
//  - the release of every holder once no hold key reads true checks the
//    table and clears the holders together, so a console whose true is the
//    current value is never dropped; nor is one while a hold write is still
//    with the listeners, as one of them may put an older value back in the
//    table for a moment before the newer one is handled;
//  - a lost console's loss writes and rest writes are checked and stored
//    together, so no client's newer write to the same entries can land in
//    between and be overwritten.
// The instance's mutex is taken while m_mutex is held (reading the table,
// storing writes), never the other way round; nothing else is called with it
// held, and the lines for stderr are printed after it is released.
//
// Threads: every call is thread-safe. Apply runs on the network threads,
// NoteBatch on the thread handing out a feed round (the instance's publisher
// or dispatcher, one round at a time), Lost on whichever thread ends the
// session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivora/thread_safety.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto::net {

class Consoles {
 public:
  Consoles(ZELTO_Inst inst, ConsoleOptions options);
  Consoles(const Consoles&) = delete;
  Consoles& operator=(const Consoles&) = delete;

  // Stores `writes` of client `peer` as ApplyRemoteWritesThen does (with
  // `handled` and `urgent` as there), noting what the rule needs: a console
  // that writes true to a hold key holds control (and that write is
  // WriteUrgency::kPrompt unless urgent), and every feed entry written
  // remembers its writer. This object must outlive the `handled`
  // of a hold write (the server's sessions keep it alive through theirs).
  void Apply(PeerId peer, bool console, const std::vector<RemoteWrite>& writes, std::function<void()> handled,
             bool urgent) EXCLUDES(m_mutex);

  // Whether these writes of a client (a console or not) take control for
  // it: a console's true to a hold key. Such a write is stored prompt.
  bool TakesControl(bool console, const std::vector<RemoteWrite>& writes) const;

  // A batch of the change feed: once a hold key has changed and none reads
  // true, with no hold write pending, no console holds control any more (a
  // later loss of one that held it must not stop what others started).
  void NoteBatch(const std::vector<Change>& batch) EXCLUDES(m_mutex);

  // Console `console` is gone (`name` and `why` for the log). Every feed
  // entry whose last write is still its own is put at rest; when it held
  // control and a hold key still reads true, the loss writes are applied.
  void Lost(PeerId console, const std::string& name, const std::string& why) EXCLUDES(m_mutex);

  // True when `console` holds control now.
  bool Holds(PeerId console) const EXCLUDES(m_mutex);

  // For tests of the release: called once the hold keys have been read for
  // a release, before the holders are cleared, and the times a thread found
  // m_mutex taken and waited for it. Set before any other call.
  void SetReleaseCheckedHookForTest(std::function<void()> hook) { m_releaseChecked = std::move(hook); }
  uint64_t LockWaitsForTest() const { return m_lockWaits.load(std::memory_order_acquire); }

  // The writer the loss writes and rest writes come from.
  PeerId lossPeer() const { return m_lossPeer; }

 private:
  bool IsHoldKey(const std::string& key) const;
  bool IsFeedKey(const std::string& key) const;
  // Reads the instance.
  bool AnyHoldKeyTrueLocked() const REQUIRES(m_mutex);
  // Takes m_mutex, counting a wait for it.
  void LockCounted() ACQUIRE(m_mutex);
  // A hold write's listeners have returned (its `handled` ran).
  void HoldWriteHandled(PeerId console) EXCLUDES(m_mutex);
  void HoldWriteHandledLocked(PeerId console) REQUIRES(m_mutex);
  // Clears the holders when no hold write is pending and no hold key reads
  // true.
  void ReleaseIfIdleLocked() REQUIRES(m_mutex);

  // Constant after construction.
  const ZELTO_Inst m_inst;
  const ConsoleOptions m_options;
  const PeerId m_lossPeer = NewPeerId();
  std::function<void()> m_releaseChecked;

  mutable drivora::Mutex m_mutex;
  // Consoles that hold control, each with its hold writes whose listeners
  // have not returned, and those of every console, lost ones included.
  std::unordered_map<PeerId, size_t> m_holders GUARDED_BY(m_mutex);
  size_t m_pendingHoldWrites GUARDED_BY(m_mutex) = 0;
  // The feed entries each console wrote, and who wrote each feed entry last
  // (a client, a console or the rest writes). Bounded by the table's keys.
  std::unordered_map<PeerId, std::unordered_set<std::string>> m_fed GUARDED_BY(m_mutex);
  std::unordered_map<std::string, PeerId> m_lastFeeder GUARDED_BY(m_mutex);

  std::atomic<uint64_t> m_lockWaits{0};  // not guarded: atomic
};

}  // namespace zelto::net
