// Listener.cpp: the accept loop, and the refusal of connections the server
// cannot take.
#include "net/Listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "net/HttpSession.h"

namespace zelto::net {

namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
// After an accept failure nothing can cure at once (short of memory, or out
// of descriptors without a spare one).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

bool IsNormalClose(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
         ec == websocket::error::closed || ec == http::error::end_of_stream || ec == beast::error::timeout;
}

void Fail(const char* who, const beast::error_code& ec, const char* what) {
  if (IsNormalClose(ec)) return;
  std::fprintf(stderr, "zelto %s: %s: %s\n", who, what, ec.message().c_str());
}

Listener::Listener(std::vector<asio::io_context*> contexts)
    : m_contexts(std::move(contexts)),
      m_ioc(*m_contexts.front()),
      m_acceptor(asio::make_strand(m_ioc)),
      m_retryTimer(m_acceptor.get_executor()),
      m_reportTimer(m_acceptor.get_executor()) {}

Listener::~Listener() {
  if (m_spareFd >= 0) ::close(m_spareFd);
}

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
  // Only the accept that takes a connection through the spare descriptor is
  // synchronous, and it must not wait for a client that went away.
  m_acceptor.non_blocking(true, ec);
  if (ec) return failWith("set non-blocking");
  OpenSpare();
  return true;
}

void Listener::OpenSpare() {
  if (m_spareFd < 0) m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

uint16_t Listener::port() const {
  beast::error_code ec;
  auto ep = m_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::Run(std::shared_ptr<SharedState> state) {
  m_state = std::move(state);
  asio::dispatch(m_acceptor.get_executor(),
                 beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
}

void Listener::Stop() {
  asio::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] {
    self->m_stopped = true;
    beast::error_code ignored;
    self->m_acceptor.close(ignored);
    self->m_retryTimer.cancel();
    self->m_reportTimer.cancel();
    self->Report();
    if (self->m_spareFd >= 0) ::close(self->m_spareFd);
    self->m_spareFd = -1;
  });
}

void Listener::DoAccept() {
  if (m_stopped) return;
  // Each connection gets its own strand, on the next context in turn: a
  // session's work stays on one thread, and the threads share the clients.
  asio::io_context& context = *m_contexts[m_nextContext];
  m_nextContext = (m_nextContext + 1) % m_contexts.size();
  m_acceptor.async_accept(asio::make_strand(context),
                          beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::WaitForConnection() {
  if (m_stopped) return;
  m_acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || self->m_stopped) return;
    self->DoAccept();
  });
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (m_stopped) return;
  if (IsOutOfDescriptors(ec)) return OnOutOfDescriptors(ec);
  if (ec == asio::error::connection_aborted) return DoAccept();  // that client is gone; the next one
  if (ec) {
    Fail("server", ec, "accept");
    // Try again shortly instead of spinning on an error that stays.
    m_retryTimer.expires_after(kAcceptRetry);
    m_retryTimer.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->DoAccept();
    });
    return;
  }
  OpenSpare();  // in case it could not be taken back before
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<HttpSession>(std::move(socket), m_state);
  bool evictedOne = false;
  if (session->Admit(&evictedOne)) {
    if (evictedOne) NoteRefused(kEvicted);
    session->Run();
  } else {
    session->Refuse();
    NoteRefused(kNoSlot);
  }
  DoAccept();
}

void Listener::OnOutOfDescriptors(const beast::error_code& ec) {
  if (m_spareFd >= 0) {
    ::close(m_spareFd);
    m_spareFd = -1;
    beast::error_code acceptEc;
    tcp::socket socket(m_ioc);
    m_acceptor.accept(socket, acceptEc);
    if (!acceptEc) {
      RefuseAtOnce(socket, "the server has no file descriptor to spare");
      NoteRefused(kNoDescriptor);
    }
    OpenSpare();
    // Unless another thread took the descriptor first: the next pending
    // connection is refused the same way, and none waits.
    if (m_spareFd >= 0) {
      // Nothing was pending. Accepting again at once would fail the same way
      // (the kernel wants a free descriptor before it looks for a
      // connection), so the loop would spin, closing and reopening the
      // spare: wait until a connection comes instead.
      if (acceptEc == asio::error::would_block || acceptEc == asio::error::try_again)
        return WaitForConnection();
      if (!IsOutOfDescriptors(acceptEc)) return DoAccept();
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastSpareWarning >= kReportInterval) {
    m_lastSpareWarning = now;
    Fail("server", ec, "accept (no spare descriptor, connections wait)");
  }
  m_retryTimer.expires_after(kAcceptRetry);
  m_retryTimer.async_wait([self = shared_from_this()](beast::error_code e) {
    if (e) return;
    self->OpenSpare();
    self->DoAccept();
  });
}

void Listener::NoteRefused(Refusal kind) {
  m_state->slots().NoteRefused();
  ++m_unreported[kind];
  if (m_reportPending) return;
  if (std::chrono::steady_clock::now() - m_lastReport >= kReportInterval) return Report();
  m_reportPending = true;
  m_reportTimer.expires_at(m_lastReport + kReportInterval);
  m_reportTimer.async_wait([self = shared_from_this()](beast::error_code e) {
    self->m_reportPending = false;
    if (!e) self->Report();
  });
}

void Listener::Report() {
  static constexpr const char* kWhy[kRefusalKinds] = {"found no free connection slot",
                                                      "came when no file descriptor was left",
                                                      "gave way to newer ones in the pre-token pool"};
  uint64_t total = 0;
  std::string why;
  for (int kind = 0; kind < kRefusalKinds; ++kind) {
    if (m_unreported[kind] == 0) continue;
    if (!why.empty()) why += ", ";
    why += std::to_string(m_unreported[kind]) + " " + kWhy[kind];
    total += m_unreported[kind];
    m_unreported[kind] = 0;
  }
  if (total == 0) return;
  std::fprintf(stderr, "zelto server: refused %" PRIu64 " connection%s since the last report (%s)\n", total,
               total == 1 ? "" : "s", why.c_str());
  m_lastReport = std::chrono::steady_clock::now();
}

}  // namespace zelto::net
