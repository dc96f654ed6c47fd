// HttpSession.h: one TCP connection speaking HTTP: serves files of the web
// root and hands WebSocket upgrades of /zelto to a WebSocketSession.
//
// Threads: all work runs on the connection's strand; Shutdown may be called
// from any thread.
#pragma once

#include <memory>
#include <optional>

#include "net/Beast.h"
#include "net/SharedState.h"

namespace zelto::net {

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state);
  ~HttpSession() override;

  void Run();
  void Shutdown() override;

 private:
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void Respond(http::message_generator response, bool keepAlive);
  void OnWrite(bool keepAlive, beast::error_code ec, size_t bytes);
  void Upgrade(http::request<http::string_body> request);
  http::response<http::string_body> Refusal(http::status status, const std::string& reason) const;
  void DoClose();

  beast::tcp_stream m_stream;
  const std::shared_ptr<SharedState> m_state;
  // State below is used on the strand only.
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  unsigned m_version = 11;    // HTTP version of the request being answered
  bool m_admitted = false;    // holds one of the connection slots
  bool m_closed = false;
};

}  // namespace zelto::net
