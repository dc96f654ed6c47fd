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

#include "zelto/zelto.h"

namespace zelto {

struct ClientOptions {
  std::string url = "ws://127.0.0.1:5810/zelto";
  std::string token;  // sent in hello when not empty
  std::string name = "zelto-client";
  bool reconnect = true;
  int minBackoffMs = 100;
  int maxBackoffMs = 5000;
  int connectTimeoutMs = 2000;
};

// An error message from the server (docs/protocol.md).
struct ServerError {
  std::string code;
  std::string key;  // empty when it concerns no entry
  std::string message;
  int64_t id = -1;  // -1 when the refused message had no id
};

// Thread-safe. Handlers run on the client's network thread and must not call
// Stop.
class ZELTO_API Client {
 public:
  Client(ZELTO_Inst inst, ClientOptions options);
  ~Client();  // Stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background. Call once; handlers must be set
  // before.
  void Start();
  // Closes the connection and joins the client's thread. Idempotent.
  void Stop();

  // Waits until a snapshot has been applied since Start (or since the last
  // reconnection when `fresh` is true). False on timeout, or at once when
  // reconnect is off and the connection failed or was lost.
  bool WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh = false);
  // Sends pending local writes and waits until the server has handled every
  // one made before the call. False on timeout or a lost connection.
  bool Sync(std::chrono::milliseconds timeout);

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
