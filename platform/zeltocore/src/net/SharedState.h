// SharedState.h: what the server's sessions share, as one owner of the parts
// each with a lock of its own: the open connections, the connection slots,
// the fan-out of the instance's change feed, the write filter, the console
// rule, the snapshot cache and the count of sessions the dispatcher holds.
//
// Threads: every call is thread-safe; each part states its own threads.
// The calls a session's destructor makes (OpenConnections::Remove,
// RemoveSink, Slots::Release, Consoles::Lost) run on whichever thread drops
// the last reference to it: a network thread, the publisher, the dispatcher
// or the snapshot worker. No part sends to or closes a session while its
// mutex is held, and none holds its mutex while calling another part. A
// part's mutex may be held while the instance's is taken (reading the
// table, waking the feed), never the other way round: the instance calls
// Publish with no lock of its own held.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/Beast.h"
#include "net/Connection.h"
#include "net/Consoles.h"
#include "net/FanOut.h"
#include "net/MessageCodec.h"
#include "net/OpenConnections.h"
#include "net/ReadTurns.h"
#include "net/Slots.h"
#include "net/SnapshotCache.h"
#include "net/WaitableCount.h"
#include "net/WriteFilter.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto::net {

class SharedState : public std::enable_shared_from_this<SharedState> {
 public:
  // `snapshots` runs the sessions' snapshot requests, off the network thread.
  // `networkContexts` (none null) are the network threads' event loops,
  // each with its read turns.
  SharedState(ZELTO_Inst inst, ServerOptions options, uint16_t port, asio::any_io_executor snapshots,
              const std::vector<asio::io_context*>& networkContexts);

  ZELTO_Inst instance() const { return m_inst; }
  const ServerOptions& options() const { return m_options; }
  const CodecLimits& codecLimits() const { return m_codecLimits; }
  uint16_t port() const { return m_port; }
  const asio::any_io_executor& snapshotExecutor() const { return m_snapshots; }

  // Every open connection, for ShutdownAll.
  OpenConnections& connections() { return m_connections; }
  // The connection slots of both pools.
  Slots& slots() { return m_slots; }
  // The sinks of the change feed; AddSink below adds to it.
  FanOut& fanOut() { return m_fanOut; }
  // What a client may not write: read-only prefixes, the table's budget.
  WriteFilter& writeFilter() { return m_writeFilter; }
  // The console rule (see ConsoleOptions): every client's writes are
  // stored through it, and a console's loss is reported to it once.
  Consoles& consoles() { return m_consoles; }
  // The table's snapshot frame. Snapshot executor only.
  SnapshotCache& snapshots() { return m_snapshotCache; }
  // Sessions handed to the instance's dispatcher (a set's barrier holds
  // them) and not given back yet. A session must not outlive the network
  // context its socket belongs to, so Server::Stop waits for none before it
  // destroys the contexts.
  WaitableCount& dispatcherHolds() { return m_dispatcherHolds; }

  // Starts sending updates to `sink`; `peer` marks its own writes. When
  // this wakes the feed after the table changed, the table's bytes are read
  // again on the snapshot worker, ahead of the sink's snapshot.
  void AddSink(const std::shared_ptr<UpdateSink>& sink, PeerId peer);
  void RemoveSink(const UpdateSink* sink) { m_fanOut.Remove(sink); }

  // The change-feed subscriber: tells the console rule, counts the round's
  // changes in the table's budget and hands them to every sink (see
  // FanOut::Publish). The feed's thread: the instance's publisher, or its
  // dispatcher for a round it hands out (one round at a time).
  void Publish(const std::vector<Change>& batch);

  // The settled entries of an ack: each written key (its last write) whose
  // value now differs from the one written. Dispatcher thread.
  std::vector<SettledEntry> Settle(const std::vector<RemoteWrite>& writes) const;

  // The read turns of the network thread that runs `context`, one of the
  // network contexts.
  ReadTurns& readTurns(const asio::execution_context& context);
  // Drops the clients waiting for a turn; once the network threads stopped.
  void ClearReadTurns();

  // Refuses new connections, slots and sinks, and closes every connection.
  void ShutdownAll();

 private:
  // Constant after construction.
  const ZELTO_Inst m_inst;
  const ServerOptions m_options;
  const CodecLimits m_codecLimits;
  const uint16_t m_port;
  const asio::any_io_executor m_snapshots;
  // One per network context; the list is constant after construction, each
  // ReadTurns guards itself.
  std::vector<std::pair<const asio::execution_context*, std::unique_ptr<ReadTurns>>> m_readTurns;

  // Each part guards itself.
  OpenConnections m_connections;
  Slots m_slots;
  FanOut m_fanOut;
  WriteFilter m_writeFilter;
  Consoles m_consoles;
  SnapshotCache m_snapshotCache;
  WaitableCount m_dispatcherHolds;
};

}  // namespace zelto::net
