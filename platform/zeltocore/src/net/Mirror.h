// Mirror.h: the client's copy of the server's table, and what the client's
// callers wait for: snapshots, pongs and acks.
//
// The network side keeps one connection at a time (ClientConnection), says
// hello, applies the snapshot and every update to the instance through
// ApplyRemoteWrites, sends the instance's local changes, and after a loss
// reconnects with backoff and resynchronises from the new snapshot.
//
// Local writes made while no connection is open are not kept: the next
// snapshot replaces them. (Resending a stale write after a reconnection could
// re-enable a robot that someone disabled meanwhile.) A local write is a
// proposal: when the server refuses it (an error naming its key) or it cannot
// be sent at all, the mirror takes back the value it last had from the server
// for that key, or none, so it never goes on holding a value the server does
// not. Any change of the server made meanwhile is still on its way in an
// update.
//
// Threads: the connection's reports, the backoff timer and everything that
// sends run on the client's strand. OnBatch comes from the instance's
// feed (its publisher or dispatcher thread) and posts to the strand. The callers' calls (the public
// ones of client.h) come from any thread but the network thread; they read
// and wait under m_mutex and post to the strand what they send. Handlers are
// called on the network thread without the mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/Address.h"
#include "net/Beast.h"
#include "net/ClientConnection.h"
#include "net/MessageCodec.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto::net {

class Mirror final : public ClientConnection::Observer {
 public:
  Mirror(ZELTO_Inst inst, ClientOptions options, const ClientStrand& strand);

  ZELTO_Inst instance() const { return m_inst; }
  const ClientOptions& options() const { return m_options; }

  // The client's lifecycle (Client serialises these calls).
  //
  // Before the network thread runs: the server to reach; the first attempt
  // is posted to the strand.
  void Begin(WsUrl url);
  // No attempt will be made, for `reason` (GetLastError); waits end false.
  void RefuseStart(std::string reason) EXCLUDES(m_mutex);
  // From now on no attempt is made and every wait ends false; wakes the
  // waiters. Any thread.
  void BeginStop() EXCLUDES(m_mutex);
  // Posts to the strand: cancels the backoff and closes the connection.
  void PostShutdown();

  // Local changes to send. The feed's thread (see zelto/peer.h).
  void OnBatch(const std::vector<Change>& batch);

  // The calls of client.h, with its contracts.
  bool WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh) EXCLUDES(m_mutex);
  bool Sync(std::chrono::milliseconds timeout) EXCLUDES(m_mutex);
  bool Write(const std::vector<RemoteWrite>& writes, std::chrono::milliseconds timeout, WriteResult* result)
      EXCLUDES(m_mutex);
  bool IsConnected() const EXCLUDES(m_mutex);
  uint64_t GetSnapshotCount() const EXCLUDES(m_mutex);
  std::string GetLastError() const EXCLUDES(m_mutex);
  void SetErrorHandler(std::function<void(const ServerError&)> handler) EXCLUDES(m_mutex);
  void SetConnectionHandler(std::function<void(bool connected)> handler) EXCLUDES(m_mutex);

 private:
  // A Write's set waiting for its ack. Guarded by m_mutex (which the
  // analysis cannot name from here).
  struct PendingWrite {
    WriteResult result;
    bool done = false;
  };

  // Network side, on the strand. Those that call a handler do so without
  // m_mutex.
  void Connect() EXCLUDES(m_mutex);
  void OnOpen(ClientConnection* connection) override;
  void OnMessage(ClientConnection* connection, const std::string& text) override EXCLUDES(m_mutex);
  void OnLost(ClientConnection* connection, const std::string& reason) override EXCLUDES(m_mutex);
  void OnEntries(ServerMessage& message) EXCLUDES(m_mutex);
  void OnAck(ServerMessage& message) EXCLUDES(m_mutex);
  void OnError(const ServerMessage& message) EXCLUDES(m_mutex);
  void ScheduleReconnect();
  void SendLocal(const std::vector<WireEntry>& entries);
  void SendChunk(std::vector<WireEntry> entries);
  void SendFrame(std::string frame);
  void ReportError(const ServerError& error) EXCLUDES(m_mutex);
  // Puts the server's value of `key` back into the instance (see the top).
  void TakeBack(const std::string& key);

  // Constant after construction.
  const ZELTO_Inst m_inst;
  const ClientOptions m_options;  // Normalized
  const PeerId m_serverPeer;
  const ClientStrand m_strand;
  // Set by Begin before the network thread runs, then constant.
  std::optional<WsUrl> m_url;

  // State below is used on the strand only.
  std::shared_ptr<ClientConnection> m_current;
  asio::steady_timer m_backoffTimer;
  int m_backoffMs = 0;
  bool m_fatal = false;  // the server refused us for good (token, version)
  // The latest value the server sent for each key since the last snapshot.
  std::unordered_map<std::string, std::shared_ptr<const Value>> m_serverValues;

  mutable drivora::Mutex m_mutex;
  drivora::CondVar m_cv;  // any of the state below changed
  bool m_stopping GUARDED_BY(m_mutex) = false;
  bool m_connected GUARDED_BY(m_mutex) = false;  // a snapshot was applied on the open connection
  bool m_failed GUARDED_BY(m_mutex) = false;     // no more attempts will be made
  uint64_t m_snapshots GUARDED_BY(m_mutex) = 0;
  uint64_t m_losses GUARDED_BY(m_mutex) = 0;  // connections lost so far
  std::string m_lastError GUARDED_BY(m_mutex);
  int64_t m_nextId GUARDED_BY(m_mutex) = 1;  // ids of pings and of Write's sets
  int64_t m_lastPong GUARDED_BY(m_mutex) = 0;
  std::unordered_map<int64_t, std::shared_ptr<PendingWrite>> m_writesInFlight GUARDED_BY(m_mutex);
  std::function<void(const ServerError&)> m_errorHandler GUARDED_BY(m_mutex);
  std::function<void(bool)> m_connectionHandler GUARDED_BY(m_mutex);

  // What a wait is for: the snapshot it asked for (see WaitForSnapshot in
  // client.h), or a connection lost or the client stopping since `losses`.
  bool HasSnapshotLocked(bool fresh) const REQUIRES(m_mutex) { return fresh ? m_connected : m_snapshots > 0; }
  bool LostSinceLocked(uint64_t losses) const REQUIRES(m_mutex) { return m_losses != losses || m_stopping; }
};

}  // namespace zelto::net
