// client.h: mirrors a server's table into a local instance.
//
// Once started, the local instance holds the server's table: the snapshot and
// every update are applied through ApplyRemoteWrites, so listeners with
// ZELTO_NOTIFY_UPDATE hear the server's changes; the instance's own writes
// (SetEntryTypeValue) are sent to the server, at Flush or on the publishing
// schedule. After a lost connection the client reconnects with backoff and
// resynchronises from the new snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto {

struct ClientOptions {
  // ws://HOST[:PORT][/PATH], the page's http://HOST[:PORT]/ (port 80 when
  // left out), HOST[:PORT] (port kDefaultPort) or PORT alone (127.0.0.1):
  // each means the server's WebSocket endpoint. A HOST of digits and dots
  // must be a whole IPv4 address; Start refuses "1.2" or "ws://5810".
  std::string url = kDefaultUrl;
  std::string token;  // sent in hello when not empty
  std::string name = "zelto-client";
  // Declares the client a console: the server disables what it enabled when
  // it goes (docs/protocol.md). Its network thread answers the server's pings,
  // and holds the server to the console timeout the server names: once it has
  // heard nothing for a moment it pings, and a server that sends nothing for
  // that timeout after the ping counts as lost (GetLastError: "the server was
  // silent for N ms ..."), within the timeout plus 150 ms of its last frame.
  bool console = false;
  bool reconnect = true;
  int minBackoffMs = 100;
  int maxBackoffMs = 5000;
  int connectTimeoutMs = 2000;
};

// An error message from the server (docs/protocol.md).
struct ServerError {
  // One of zelto::code (protocol.h); the client itself reports an entry it
  // could not send as frame_too_large and an unreadable message as
  // "bad_message".
  std::string code;
  std::string key;  // empty when it concerns no entry
  std::string message;
  int64_t id = -1;  // -1 when the refused message had no id
};

// What the server did with a Write: entries applied and refused, an error
// per refused entry, and each written entry whose value, once the server's
// listeners had handled it, differs from the one written.
struct WriteResult {
  size_t applied = 0;
  size_t refused = 0;
  std::vector<ServerError> errors;
  struct Settled {
    std::string key;
    std::shared_ptr<const Value> value;
    std::string reason;  // empty when the server gives none
  };
  std::vector<Settled> settled;
};

// Thread-safe: any call may come from any thread at any time, Start and Stop
// included, until the destructor begins; the destructor waits for a Stop
// running on another thread. Handlers run on the client's network thread and
// must not call Start or Stop (Stop would wait for the handler itself).
class ZELTO_API Client {
 public:
  Client(ZELTO_Inst inst, ClientOptions options);
  ~Client();  // Stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background; handlers should be set before.
  // Only the first call does anything, and none after Stop.
  void Start();
  // Closes the connection and joins the client's thread; from then on every
  // wait returns false and the client stays stopped. Idempotent: a call made
  // while another Stop runs returns once that one has finished.
  void Stop();

  // Waits until a snapshot has been applied since Start (or since the last
  // reconnection when `fresh` is true). False on timeout, or at once when
  // reconnect is off and the connection failed or was lost.
  bool WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh = false);
  // Sends pending local writes and waits until the server has handled every
  // one made before the call. False on timeout or a lost connection.
  bool Sync(std::chrono::milliseconds timeout);
  // Sends the writes to the server as one set, ahead of nothing the instance
  // still has to send, and waits for its answer, which comes once the
  // server's listeners have handled them. The local instance learns the
  // values from the server's update, as for any change. Errors for this set
  // go to *result, not to the error handler. False on timeout, when the
  // connection is not open or is lost meanwhile, or when the set would not
  // fit in one message (at most kMaxEntriesPerMessage entries and
  // kMaxClientFrameBytes, protocol.h).
  bool Write(const std::vector<RemoteWrite>& writes, std::chrono::milliseconds timeout, WriteResult* result);

  bool IsConnected() const;
  uint64_t GetSnapshotCount() const;  // snapshots applied so far
  std::string GetLastError() const;   // why the last attempt failed, or empty

  void SetErrorHandler(std::function<void(const ServerError&)> handler);
  void SetConnectionHandler(std::function<void(bool connected)> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zelto
