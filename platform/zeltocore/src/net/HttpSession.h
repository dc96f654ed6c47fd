// HttpSession.h: one TCP connection speaking HTTP: serves files of the web
// root and hands WebSocket upgrades of /zelto to a WebSocketSession.
//
// A session holds a connection slot from Admit until it is destroyed or its
// socket passes to a WebSocket session, which then holds the slot. Without a
// token the slot is a main one and requests are served keep-alive, each read
// given helloTimeoutMs. With a token it is a pre-token slot: the request must
// arrive within unauthenticatedHelloMs of the accept, and a plain HTTP
// request is answered and the connection closed, so that no client without
// the token holds a slot for longer than that and one response.
//
// Threads: Admit and Refuse are called by the listener, on its strand, before
// Run; everything after Run runs on the connection's strand. Once Admit has
// registered the session, the shared state may call Shutdown and Evict from
// any thread: they post to the connection's strand and return at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "net/Beast.h"
#include "net/SharedState.h"

namespace zelto::net {

// Answers 503 with `reason` as a plain-text body and Connection: close,
// without reading the request or waiting for the socket, and closes it.
void RefuseAtOnce(tcp::socket& socket, std::string_view reason);
// True when `ec` says the process or the system has no file descriptor left.
bool IsOutOfDescriptors(const beast::error_code& ec);

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state);
  ~HttpSession() override;

  // Takes a slot for the connection; false when its pool is full or the
  // server is stopping, and the caller must Refuse it. *evictedOne: another
  // connection gave way to it (see Slots::Admit).
  bool Admit(bool* evictedOne);
  // Answers 503 at once and closes (see RefuseAtOnce).
  void Refuse();
  // Serves the connection. REQUIRES: Admit returned true.
  void Run();
  void Shutdown() override;
  // Before its request is read: answers 503 at once and closes; after: closes.
  void Evict() override;

 private:
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void Respond(http::message_generator response, bool keepAlive);
  void OnWrite(bool keepAlive, beast::error_code ec, size_t bytes);
  void Upgrade(http::request<http::string_body> request);
  http::response<http::string_body> Refusal(http::status status, const std::string& reason,
                                            bool keepAlive = false) const;
  void DoClose();

  beast::tcp_stream m_stream;
  const std::shared_ptr<SharedState> m_state;
  // State below is set by Admit, then used on the strand only.
  Slots::Pool m_pool = Slots::Pool::kMain;
  std::chrono::steady_clock::time_point m_deadline;  // pre-token pool: the request must be in by then
  bool m_admitted = false;                           // holds a connection slot
  // State below is used on the strand only (but m_closed, which Refuse sets
  // before any handler runs).
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  unsigned m_version = 11;   // HTTP version of the request being answered
  bool m_answering = false;  // a request was read; a response may be on its way
  bool m_closed = false;
};

}  // namespace zelto::net
