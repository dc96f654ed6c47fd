// Ws.h: the benchmarks' WebSocket pieces: a blocking client, and the bare
// server the floors are measured against. Beast stays inside Ws.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

// A blocking client on 127.0.0.1 with TCP_NODELAY. One thread uses it at a
// time, except Abort, which any thread may call to end blocked calls.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades, asking for `subprotocol` when not empty; false
  // with *error set on failure.
  bool Connect(uint16_t port, const std::string& target, std::string* error,
               std::string_view subprotocol = {});
  // One text frame. False once the connection is gone.
  bool Send(std::string_view text);
  // Waits for the next frame. False on close, error or Abort.
  bool Receive(std::string* text);
  // Shuts the socket down, so a blocked Send or Receive returns false.
  void Abort();
  // Closes politely (close handshake); errors are ignored.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The floor: a minimal Beast WebSocket server on 127.0.0.1 with one network
// thread and TCP_NODELAY. What a text frame does depends on its first byte:
//   'o'  answered with the CLOCK_MONOTONIC time (ns, decimal) it was read at;
//   's'  makes the sender a subscriber (no answer);
//   'b'  sent on, unchanged, to every subscriber (no answer);
//   'z'N answered with one frame of N bytes, kept for the next such request
//        (as a server keeps the encoded snapshot of an unchanged table);
//   else echoed.
class FloorServer {
 public:
  FloorServer();
  ~FloorServer();  // Stop()
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  bool Start(std::string* error);
  uint16_t Port() const;
  // Closes the listener and every session and joins the thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The start-up floor as a process: serves a FloorServer, prints
// "floor: listening on http://127.0.0.1:PORT/" and runs until SIGTERM/SIGINT.
int RunFloorServerProcess();

}  // namespace bench
