// SharedState.h: what the server's sessions share: the connection list, the
// sessions that receive updates, the known keys, and the fan-out of the
// instance's change feed.
//
// Threads: every call is thread-safe. The sessions call in from the server's
// network threads, but for these: Settle runs on the instance's dispatcher
// thread (or inline on a network thread when no listener woke for the
// writes), Snapshot and RecountKeys on the snapshot worker, Publish on the
// instance's publisher thread; and the calls a session's destructor makes
// (Remove, RemoveSink, Release, Consoles::Lost) run on whichever thread drops
// the last reference to it: a network thread, the publisher, the
// dispatcher or the snapshot worker. Nothing is sent or closed while a mutex
// is held: lists are copied under the mutex and the sessions are called after
// releasing it. A mutex here may be held while the instance's is taken
// (reading the table, waking the feed), never the other way round: the
// instance calls Publish with no lock of its own held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/Beast.h"
#include "net/Consoles.h"
#include "net/MessageCodec.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto::net {

// A connection as the shared state sees it; implemented by the sessions.
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts closing the connection. Any thread; returns at once; idempotent.
  virtual void Shutdown() = 0;
  // Closes the connection at once, without a closing handshake: it gave its
  // slot to a newer one. Any thread; returns at once; idempotent.
  virtual void Evict() { Shutdown(); }
};

// A session that receives updates.
class UpdateSink : public Connection {
 public:
  // Hands one feed batch to the session: `frame` is the update frame encoded
  // for it (own marks for its peer), `changes` the latest change of each key
  // the frame was made from, for a session that is behind and merges them
  // instead. Both are shared between sessions. Any thread; returns at once.
  virtual void SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                          std::shared_ptr<const std::string> frame) = 0;
};

class SharedState : public std::enable_shared_from_this<SharedState> {
 public:
  // `snapshots` runs the sessions' snapshot requests, off the network thread.
  SharedState(ZELTO_Inst inst, ServerOptions options, uint16_t port, asio::any_io_executor snapshots);

  ZELTO_Inst instance() const { return m_inst; }
  const ServerOptions& options() const { return m_options; }
  const CodecLimits& codecLimits() const { return m_codecLimits; }
  uint16_t port() const { return m_port; }
  const asio::any_io_executor& snapshotExecutor() const { return m_snapshots; }

  // Keeps track of an open connection so that ShutdownAll reaches it.
  // False once ShutdownAll has run: the caller must close at once.
  bool Add(const std::shared_ptr<Connection>& connection) EXCLUDES(m_mutex);
  void Remove(const Connection* connection) EXCLUDES(m_mutex);

  // Connection slots. Every open connection holds one, in one of two pools:
  // the main pool (maxConnections) or, when a token is set, the pre-token pool
  // (maxUnauthenticated) until its hello's token is accepted. A slot belongs
  // to its connection: it comes back when the connection is destroyed (the
  // sessions' destructors call Release) and follows the socket to the session
  // that takes it over (Transfer).
  enum class Pool { kMain, kUnauthenticated };
  // Takes a slot of `pool` for `connection`; false when the main pool is full
  // or the server is stopping. A full pre-token pool takes the newcomer all
  // the same: the connection that has held a pre-token slot longest without
  // sending anything (no bytes by its accept, no whole request since) gives way, or, when every one has sent
  // its request, the one that has held its slot longest (it is evicted, outside the lock, and counted as
  // refused). So clients without the token that connect and send nothing, however fast they reconnect, never
  // push out one that has sent its request and is on its way to hello; and clients that do send requests turn
  // the pool over oldest first, so each keeps its slot for as long as the pool takes to turn over.
  // *evictedOne tells whether a connection gave way.
  // `spoke`: bytes from the client were waiting already when it was
  // accepted, as they are for a client that sends its request at once.
  bool Admit(const std::shared_ptr<Connection>& connection, Pool pool, bool spoke, bool* evictedOne)
      EXCLUDES(m_mutex);
  // `connection`, of the pre-token pool, has sent a whole HTTP request.
  void NoteRequestRead(const Connection* connection) EXCLUDES(m_mutex);
  // Moves `from`'s slot to `to`.
  void Transfer(const Connection* from, const std::shared_ptr<Connection>& to) EXCLUDES(m_mutex);
  // Moves `connection` from the pre-token pool to the main pool. True when it
  // holds a main slot now (or held one already); false when the main pool is
  // full (it keeps its pre-token slot) or it holds no slot.
  bool Promote(const Connection* connection) EXCLUDES(m_mutex);
  // Gives back the slots of connections that no longer exist. Sessions call
  // it from their destructors.
  void Release() EXCLUDES(m_mutex);
  size_t AdmittedCount() const EXCLUDES(m_mutex);  // both pools
  size_t AdmittedCount(Pool pool) const EXCLUDES(m_mutex);
  // Connections refused at once (no free slot, no descriptor to spare) or
  // evicted from the pre-token pool.
  void NoteRefused() { m_refused.fetch_add(1, std::memory_order_relaxed); }
  uint64_t RefusedCount() const { return m_refused.load(std::memory_order_relaxed); }

  // Starts or stops sending updates to a session. `peer` marks its own writes.
  // The instance's change-feed subscription that calls Publish; the feed is
  // kept active only while there is a sink. Called once, before any session.
  void SetFeed(uint32_t subscription) EXCLUDES(m_mutex);
  void AddSink(const std::shared_ptr<UpdateSink>& sink, PeerId peer) EXCLUDES(m_mutex);
  void RemoveSink(const UpdateSink* sink) EXCLUDES(m_mutex);

  // Refuses the writes that may not be applied (read-only prefix, table full),
  // appending one error each to *errors; the rest stay in *writes, in order.
  void FilterWrites(std::vector<RemoteWrite>* writes, std::optional<int64_t> id,
                    std::vector<WireError>* errors) EXCLUDES(m_keysMutex);
  // Reads every key of the instance and what it takes in a snapshot (when
  // the feed wakes after the table changed). Snapshot executor.
  void RecountKeys() EXCLUDES(m_keysMutex);

  // The change-feed subscriber: hands every sink the batch's latest change of
  // each key and the update frame encoded for it, and returns once the
  // network threads have taken the round from every sink (kRoundWait at
  // most), so that the instance's pacing of the feed counts the network
  // threads' share of the round.
  void Publish(const std::vector<Change>& batch) EXCLUDES(m_mutex, m_roundMutex, m_keysMutex);
  // A sink was handed a round while it held none (it posted its drain), and
  // a sink's drain took what it held. Any thread.
  void NoteRoundHanded() EXCLUDES(m_roundMutex);
  void NoteRoundTaken() EXCLUDES(m_roundMutex);

  // The console rule (see ConsoleOptions): every client's writes are
  // stored through it, and a console's loss is reported to it once.
  Consoles& consoles() { return m_consoles; }

  // The settled entries of an ack: each written key (its last write) whose
  // value now differs from the one written. Dispatcher thread.
  std::vector<SettledEntry> Settle(const std::vector<RemoteWrite>& writes) const;

  // The snapshot frame of the table as it stands, encoded once per table
  // version and shared by every session that asks while it holds. Called on
  // the snapshot executor only: with the table at its byte limit an encoding
  // takes milliseconds, which must not hold up the network thread.
  std::shared_ptr<const std::string> Snapshot() EXCLUDES(m_snapshotMutex);

  // Closes every connection and refuses new ones.
  void ShutdownAll() EXCLUDES(m_mutex);

  // A session handed to the instance's dispatcher (a set's barrier holds
  // it) and given back. A session must not outlive the network context its
  // socket belongs to, so Server::Stop waits for every one to be given back
  // before it destroys the contexts; false if `timeout` passed first. Any
  // thread.
  void NoteHeldByDispatcher() EXCLUDES(m_holdMutex);
  void NoteGivenBackByDispatcher() EXCLUDES(m_holdMutex);
  bool WaitUntilDispatcherHoldsNone(std::chrono::milliseconds timeout) EXCLUDES(m_holdMutex);

 private:
  struct Sink {
    std::weak_ptr<UpdateSink> sink;
    PeerId peer = kLocalPeer;
  };
  struct Slot {
    std::weak_ptr<Connection> connection;  // expired once it is destroyed
    Pool pool = Pool::kMain;
    uint64_t order = 0;    // of admission, for the pre-token pool's eviction
    bool evicted = false;  // gave way: closing, counted in no pool
    bool spoke = false;    // bytes waited at its accept, or a whole HTTP request came
  };

  // Constant after construction.
  const ZELTO_Inst m_inst;
  const ServerOptions m_options;
  const CodecLimits m_codecLimits;
  const uint16_t m_port;
  const asio::any_io_executor m_snapshots;

  mutable drivora::Mutex m_mutex;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> m_connections GUARDED_BY(m_mutex);
  std::unordered_map<const UpdateSink*, Sink> m_sinks GUARDED_BY(m_mutex);
  std::unordered_map<const Connection*, Slot> m_slots GUARDED_BY(m_mutex);
  size_t m_admitted[2] GUARDED_BY(m_mutex) = {0, 0};  // slots held, by pool
  uint64_t m_admissions GUARDED_BY(m_mutex) = 0;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  uint32_t m_feed GUARDED_BY(m_mutex) = 0;  // the feed's subscription, active while m_sinks is not empty
  // The table's version when the feed last went to sleep; none before the
  // keys were first counted.
  std::optional<uint64_t> m_sleptAtVersion GUARDED_BY(m_mutex);
  // Makes the feed inactive.
  void SleepFeedLocked() REQUIRES(m_mutex);

  // Drops the slots of destroyed connections.
  void SweepSlotsLocked() REQUIRES(m_mutex);
  size_t PoolLimit(Pool pool) const;

  std::atomic<uint64_t> m_refused{0};  // not guarded: atomic

  // Bounds the wait for the network threads, which a stopped server never
  // ends, at the feed's old fixed interval.
  static constexpr auto kRoundWait = std::chrono::milliseconds(10);
  drivora::Mutex m_holdMutex;
  drivora::CondVar m_holdsEnded;                         // m_dispatcherHolds reached 0
  size_t m_dispatcherHolds GUARDED_BY(m_holdMutex) = 0;  // sessions the dispatcher holds

  drivora::Mutex m_roundMutex;
  drivora::CondVar m_roundTaken;                  // m_untaken reached 0
  size_t m_untaken GUARDED_BY(m_roundMutex) = 0;  // sinks whose drain is posted and has not run

  Consoles m_consoles;

  drivora::Mutex m_snapshotMutex;
  // The last snapshot and its table version.
  std::shared_ptr<const std::string> m_snapshot GUARDED_BY(m_snapshotMutex);
  uint64_t m_snapshotVersion GUARDED_BY(m_snapshotMutex) = 0;

  void NoteEntryBytesLocked(const std::string& key, size_t bytes) REQUIRES(m_keysMutex);

  drivora::Mutex m_keysMutex;
  // Every key the instance holds, as far as the server has seen (entries are
  // never deleted), with what it takes in a snapshot, and their sum.
  std::unordered_map<std::string, size_t> m_keyBytes GUARDED_BY(m_keysMutex);
  size_t m_tableBytes GUARDED_BY(m_keysMutex) = 0;
};

}  // namespace zelto::net
