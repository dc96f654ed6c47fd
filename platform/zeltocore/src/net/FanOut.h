// FanOut.h: the sessions that receive updates, and the hand-out of each of
// the change feed's rounds to them.
//
// The feed sleeps while no session receives updates, so a robot that
// changes its view at every tick costs no round per tick then. A round's
// update frame is encoded once for every session that made none of its
// changes; a session whose peer made the latest change of some key gets its
// own copy, with "own": true on those keys, spliced from the same encoded
// entries. The frames and the changes they were made from are shared
// (immutable) between sessions.
//
// Threads: every call is thread-safe. Add and Remove run on the network
// threads (Remove also on whichever thread destroys a session), Publish on
// the thread handing out the feed's round (the instance's publisher or
// dispatcher), AwaitRoundTaken on the publisher. Sessions are called after m_mutex is
// released. The instance's mutex is taken while m_mutex is held (waking the
// feed), never the other way round: the instance calls its subscriber with
// no lock of its own held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/Connection.h"
#include "net/WaitableCount.h"
#include "zelto/peer.h"

namespace zelto::net {

// The latest change of each key of `batch` that has a value, in the order of
// those latest changes.
std::vector<Change> LatestChanges(const std::vector<Change>& batch);

class FanOut {
 public:
  // Bounds AwaitRoundTaken's wait for the network threads, which a stopped
  // server never ends, at the feed's old fixed interval.
  static constexpr auto kRoundWait = std::chrono::milliseconds(10);

  explicit FanOut(ZELTO_Inst inst) : m_inst(inst) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The instance's change-feed subscription that calls Publish; it is kept
  // active only while there is a sink. Called once, before any Add.
  void SetFeed(uint32_t subscription) EXCLUDES(m_mutex);
  // Starts sending updates to `sink`, held weakly; `peer` marks its own
  // writes. True when this woke the feed and the table may have changed
  // while it slept (or its keys were never counted): the caller reads the
  // table again for what no round told. Nothing once Stop has run.
  bool Add(const std::shared_ptr<UpdateSink>& sink, PeerId peer) EXCLUDES(m_mutex);
  // Stops sending updates to `sink`; the feed sleeps after the last one.
  void Remove(const UpdateSink* sink) EXCLUDES(m_mutex);
  // Drops every sink and refuses later ones.
  void Stop() EXCLUDES(m_mutex);

  // Hands every sink the round's `latest` changes (see LatestChanges) and
  // the update frame encoded for it. Publisher or dispatcher thread (the
  // instance hands out a round on either); it does not wait.
  void Publish(std::shared_ptr<const std::vector<Change>> latest) EXCLUDES(m_mutex);
  // Returns once the network threads have taken the last round from every
  // sink (kRoundWait at most), so that the instance's pacing of the feed
  // counts their share of the round (the feed's RoundTaken). Publisher thread.
  void AwaitRoundTaken() { m_untakenRounds.WaitUntilZero(kRoundWait); }
  // A sink was handed a round while it held none (it posted its drain), and
  // a sink's drain took what it held. Any thread.
  void NoteRoundHanded() { m_untakenRounds.Increment(); }
  void NoteRoundTaken() { m_untakenRounds.Decrement(); }
  // An urgent or prompt write has been answered: the end of the round under
  // way stops waiting for the network threads, so the answer's round
  // follows at once.
  // Any thread (the dispatcher).
  void EndRoundWait() { m_untakenRounds.EndWaits(); }

  size_t SinkCount() const EXCLUDES(m_mutex);

 private:
  struct Sink {
    std::weak_ptr<UpdateSink> sink;
    PeerId peer = kLocalPeer;
  };

  // Makes the feed inactive.
  void SleepFeedLocked() REQUIRES(m_mutex);

  const ZELTO_Inst m_inst;  // constant after construction

  mutable drivora::Mutex m_mutex;
  std::unordered_map<const UpdateSink*, Sink> m_sinks GUARDED_BY(m_mutex);
  uint32_t m_feed GUARDED_BY(m_mutex) = 0;  // the feed's subscription, active while m_sinks is not empty
  // The table's version when the feed last went to sleep; none before the
  // keys were first counted.
  std::optional<uint64_t> m_sleptAtVersion GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;

  WaitableCount m_untakenRounds;  // sinks whose drain is posted and has not run
};

}  // namespace zelto::net
