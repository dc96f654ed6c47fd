// ClientConnection.h: one attempt to reach the server and, when it succeeds,
// the client's WebSocket connection: resolve, connect, handshake, the read
// loop and a bounded write queue.
//
// A connection knows nothing of the table: it hands every text frame it
// reads to its observer and tells it when it opened and when it ended, with
// the reason in words. It ends once, by a refused or failed attempt, the
// server's close, a broken socket, an output queue past its bound (the
// server does not read) or Close; OnLost reports that end, whichever it was,
// once, and nothing is reported after it.
//
// Threads: every call, and every report to the observer, runs on the strand
// given at construction, which the client's network thread runs. The
// connection is kept alive by its pending operations; the observer must
// outlive it (the client joins its network thread before the mirror goes).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/Address.h"
#include "net/Beast.h"

namespace zelto::net {

using ClientStrand = asio::strand<asio::io_context::executor_type>;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // What a connection reports, on its strand.
  class Observer {
   public:
    virtual ~Observer() = default;
    // The handshake succeeded: Write sends from now on.
    virtual void OnOpen(ClientConnection* connection) = 0;
    // One text frame from the server.
    virtual void OnMessage(ClientConnection* connection, const std::string& text) = 0;
    // The connection ended, or never opened; `reason` says why.
    virtual void OnLost(ClientConnection* connection, const std::string& reason) = 0;
  };

  ClientConnection(const ClientStrand& strand, WsUrl url, std::chrono::milliseconds connectTimeout,
                   Observer* observer);

  // Starts the attempt: resolve, connect within connectTimeout, handshake.
  void Start();
  // True from OnOpen on.
  bool open() const { return m_open; }
  // Queues one text frame; dropped once the connection has ended.
  void Write(std::string text);
  // Ends the connection: a close handshake when possible, else at once.
  void Close();
  // Holds the server to a console timeout of `silence` (docs/protocol.md):
  // after kQuietMs without a byte from it this sends a ping (without id), and
  // when no byte comes within `silence` of that ping the connection is lost
  // ("the server was silent for N ms"). Only silence this process was
  // running to see counts: a check that comes late (this process stopped or
  // starved) looks once more, a moment later, before it gives up.
  void WatchSilence(std::chrono::milliseconds silence);

  // Quiet before a ping. With `silence` after it, a server that stops
  // answering is lost within silence + kQuietMs of its last byte.
  static constexpr std::chrono::milliseconds kQuietMs{150};

 private:
  void OnResolve(beast::error_code ec, tcp::resolver::results_type results);
  void OnConnect(beast::error_code ec, tcp::endpoint);
  void OnHandshake(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t);
  void Lose(const std::string& reason);
  void ArmBeat(std::chrono::steady_clock::time_point due);
  void OnBeat(beast::error_code ec);
  // A refused upgrade in the server's words.
  std::string DeclinedReason() const;

  // Constant after construction.
  const WsUrl m_url;
  const std::chrono::milliseconds m_connectTimeout;
  Observer* const m_observer;
  // State below is used on the strand only.
  tcp::resolver m_resolver;
  websocket::stream<beast::tcp_stream> m_ws;
  websocket::response_type m_response;  // the server's answer to the upgrade
  beast::flat_buffer m_buffer;
  std::deque<std::string> m_queue;  // front is in flight while m_writing
  size_t m_queuedBytes = 0;
  bool m_writing = false;
  bool m_open = false;
  bool m_dead = false;
  bool m_reported = false;
  // The silence watch (WatchSilence); off while m_silence is zero.
  asio::steady_timer m_beatTimer;
  std::chrono::milliseconds m_silence{0};
  std::chrono::steady_clock::time_point m_beatDue;                    // when the armed check was due
  std::chrono::steady_clock::time_point m_lastBeat;                   // when the last check ran
  std::chrono::steady_clock::time_point m_heardAt;                    // the server's last sign of life seen
  std::optional<std::chrono::steady_clock::time_point> m_pingSentAt;  // the unanswered ping
  size_t m_bufferedAtBeat = 0;  // bytes of a frame being read, at the last check
  bool m_rechecking = false;    // a late check found the ping overdue
};

}  // namespace zelto::net
