// Listener.cpp: the accept loop.
#include "net/Listener.h"

#include <chrono>
#include <cstdio>

#include "net/HttpSession.h"

namespace zelto::net {

bool IsNormalClose(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
         ec == websocket::error::closed || ec == http::error::end_of_stream || ec == beast::error::timeout;
}

void Fail(const char* who, const beast::error_code& ec, const char* what) {
  if (IsNormalClose(ec)) return;
  std::fprintf(stderr, "zelto %s: %s: %s\n", who, what, ec.message().c_str());
}

Listener::Listener(asio::io_context& ioc) : m_ioc(ioc), m_acceptor(asio::make_strand(ioc)), m_retryTimer(m_acceptor.get_executor()) {}

bool Listener::Open(const tcp::endpoint& endpoint, std::string* error) {
  beast::error_code ec;
  auto failWith = [&](const char* what) {
    if (error) {
      *error = "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
               ": " + what + ": " + ec.message();
    }
    beast::error_code ignored;
    m_acceptor.close(ignored);
    return false;
  };
  m_acceptor.open(endpoint.protocol(), ec);
  if (ec) return failWith("open");
  m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failWith("set_option");
  m_acceptor.bind(endpoint, ec);
  if (ec) return failWith("bind");
  m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWith("listen");
  return true;
}

uint16_t Listener::port() const {
  beast::error_code ec;
  auto ep = m_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::Run(std::shared_ptr<SharedState> state) {
  m_state = std::move(state);
  asio::dispatch(m_acceptor.get_executor(), beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
}

void Listener::Stop() {
  asio::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] {
    self->m_stopped = true;
    beast::error_code ignored;
    self->m_acceptor.close(ignored);
    self->m_retryTimer.cancel();
  });
}

void Listener::DoAccept() {
  if (m_stopped) return;
  // Each connection gets its own strand.
  m_acceptor.async_accept(asio::make_strand(m_ioc), beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (m_stopped) return;
  if (ec) {
    Fail("server", ec, "accept");
    // Out of descriptors and the like: try again shortly instead of spinning.
    m_retryTimer.expires_after(std::chrono::milliseconds(100));
    m_retryTimer.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->DoAccept();
    });
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<HttpSession>(std::move(socket), m_state)->Run();
  DoAccept();
}

}  // namespace zelto::net
