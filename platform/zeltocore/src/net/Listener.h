// Listener.h: accepts TCP connections and hands each to a new HTTP session.
//
// Threads: Open is called before the network thread runs; everything else
// runs on the server's network thread (Stop is posted there).
#pragma once

#include <memory>
#include <string>

#include "net/Beast.h"
#include "net/SharedState.h"

namespace zelto::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(asio::io_context& ioc);

  // Opens, binds and listens. On failure returns false with the reason.
  bool Open(const tcp::endpoint& endpoint, std::string* error);
  uint16_t port() const;

  // Starts accepting; each connection gets an HttpSession sharing `state`.
  void Run(std::shared_ptr<SharedState> state);
  // Stops accepting. Must run on the network thread.
  void Stop();

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  asio::io_context& m_ioc;
  tcp::acceptor m_acceptor;          // network thread only (after Open)
  asio::steady_timer m_retryTimer;   // waits after a failed accept
  std::shared_ptr<SharedState> m_state;
  bool m_stopped = false;  // network thread only
};

}  // namespace zelto::net
