// HttpSession.cpp: static files, refusals and the WebSocket upgrade.
//
// A connection that finds no free slot is refused by the listener before
// a session serves it; see HttpSession.h for the slots' lifetimes.
#include "net/HttpSession.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "net/Address.h"
#include "net/ChannelSession.h"
#include "net/WebRoot.h"
#include "net/WebSocketSession.h"

namespace zelto::net {

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;
constexpr std::string_view kWebSocketPath = zelto::kWebSocketPath;

std::string_view PathOf(std::string_view target) {
  size_t cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

// The base64 form of a 16-byte nonce: 22 characters of the alphabet, the last
// of them with its 4 low bits zero, then "==". The WebSocket layer takes any
// key of up to 24 characters, the empty one included, so anything else is
// refused here, before it takes a WebSocket session.
bool IsWebSocketKey(std::string_view key) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  return kAlphabet.find(key[21]) % 16 == 0;
}

}  // namespace

void RefuseAtOnce(tcp::socket& socket, std::string_view reason) {
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(reason.size() + 1) + "\r\n\r\n" + std::string(reason) + "\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  // A new connection's send buffer is empty, so the answer goes in one call,
  // and a client that does not read cannot keep the server waiting.
  socket.write_some(asio::buffer(answer), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Closing with input unread makes the kernel reset the connection, and a
  // reset can discard the answer before the client reads it: take in what
  // has arrived (the request, usually), without waiting for more.
  char sink[4096];
  for (size_t taken = 0; taken < kHeaderLimit;) {
    const size_t n = socket.read_some(asio::buffer(sink), ec);
    if (ec || n == 0) break;
    taken += n;
  }
  socket.close(ec);
}

bool IsOutOfDescriptors(const beast::error_code& ec) {
  return ec == beast::errc::too_many_files_open || ec == beast::errc::too_many_files_open_in_system;
}

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state)
    : m_stream(std::move(socket)), m_state(std::move(state)) {}

HttpSession::~HttpSession() {
  m_state->connections().Remove(this);
  if (m_admitted) m_state->slots().Release();
}

bool HttpSession::Admit(bool* evictedOne) {
  *evictedOne = false;
  auto self = shared_from_this();
  if (!m_state->connections().Add(self)) return false;
  const ServerOptions& options = m_state->options();
  m_pool = options.token.empty() ? Slots::Pool::kMain : Slots::Pool::kUnauthenticated;
  m_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.limits.unauthenticatedHelloMs);
  // Not yet running: the socket is this thread's alone.
  beast::error_code ec;
  const bool spoke = m_stream.socket().available(ec) > 0 && !ec;
  m_admitted = m_state->slots().Admit(self, m_pool, spoke, evictedOne);
  return m_admitted;
}

void HttpSession::Refuse() {
  m_closed = true;
  RefuseAtOnce(m_stream.socket(), "too many connections");
}

void HttpSession::Run() {
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void HttpSession::Shutdown() {
  asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

void HttpSession::Evict() {
  asio::post(m_stream.get_executor(), [self = shared_from_this()] {
    if (self->m_closed) return;
    if (self->m_answering) return self->DoClose();
    self->m_closed = true;
    RefuseAtOnce(self->m_stream.socket(), "too many connections");
  });
}

void HttpSession::DoRead() {
  if (m_closed) return;
  m_parser.emplace();
  m_parser->header_limit(kHeaderLimit);
  m_parser->body_limit(kBodyLimit);
  // A connection that sends no request holds a connection slot; it gets the
  // same time as a WebSocket client gets for its hello, and one without the
  // token gets it once, from its accept.
  if (m_pool == Slots::Pool::kUnauthenticated) {
    m_stream.expires_at(m_deadline);
  } else {
    m_stream.expires_after(std::chrono::milliseconds(m_state->options().limits.helloTimeoutMs));
  }
  http::async_read(m_stream, m_buffer, *m_parser,
                   beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
}

http::response<http::string_body> HttpSession::Refusal(http::status status, const std::string& reason,
                                                       bool keepAlive) const {
  http::response<http::string_body> res{status, m_version};
  res.keep_alive(keepAlive);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = reason + "\n";
  res.prepare_payload();
  return res;
}

void HttpSession::OnRead(beast::error_code ec, size_t) {
  if (ec == http::error::end_of_stream) return DoClose();
  if (ec) {
    Fail("server", ec, "http read");
    return DoClose();
  }
  if (m_closed) return;
  m_answering = true;
  if (m_pool == Slots::Pool::kUnauthenticated) m_state->slots().NoteRequestRead(this);
  http::request<http::string_body> req = m_parser->release();
  m_version = req.version();

  if (websocket::is_upgrade(req)) return Upgrade(std::move(req));

  // A client without the token gets one answer per connection: its slot is
  // not kept for requests that may never come.
  const bool keepAlive = req.keep_alive() && m_pool == Slots::Pool::kMain;
  std::string_view target(req.target().data(), req.target().size());
  if (PathOf(target) == kWebSocketPath)
    return Respond(
        Refusal(http::status::upgrade_required, "this address takes WebSocket connections", keepAlive),
        keepAlive);

  std::string_view method(req.method_string().data(), req.method_string().size());
  WebFile file = ResolveWebFile(m_state->options().webRoot, method, target);
  if (file.status != 200) {
    auto res = Refusal(static_cast<http::status>(file.status), file.reason, keepAlive);
    if (file.status == 405) res.set(http::field::allow, "GET, HEAD");
    return Respond(std::move(res), keepAlive);
  }

  http::file_body::value_type body;
  body.open(file.path.c_str(), beast::file_mode::scan, ec);
  if (IsOutOfDescriptors(ec))
    return Respond(
        Refusal(http::status::service_unavailable, "the server has no file descriptor to spare", keepAlive),
        keepAlive);
  if (ec) return Respond(Refusal(http::status::not_found, "not found", keepAlive), keepAlive);
  const auto size = body.size();
  auto fill = [&](auto& res) {
    res.set(http::field::content_type, file.contentType);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.content_length(size);
    res.keep_alive(keepAlive);
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, m_version};
    fill(res);
    return Respond(std::move(res), keepAlive);
  }
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, m_version)};
  fill(res);
  Respond(std::move(res), keepAlive);
}

void HttpSession::Upgrade(http::request<http::string_body> req) {
  std::string_view target(req.target().data(), req.target().size());
  // The channel protocol's clients ask for it at the server's root.
  bool channels = false;
  if (PathOf(target) == "/") {
    for (auto [it, end] = req.equal_range(http::field::sec_websocket_protocol); it != end; ++it)
      channels =
          channels || channel::OffersSubprotocol(std::string_view(it->value().data(), it->value().size()));
  }
  if (channels && !m_state->options().token.empty())
    return Respond(Refusal(http::status::forbidden,
                           "this server needs a token, which the channel protocol cannot carry"),
                   false);
  if (!channels && PathOf(target) != kWebSocketPath)
    return Respond(
        Refusal(http::status::not_found,
                "no WebSocket endpoint here: WebSocket connections go to " + std::string(kWebSocketPath)),
        false);
  auto key = req.find(http::field::sec_websocket_key);
  if (req.count(http::field::sec_websocket_key) != 1 ||
      !IsWebSocketKey(std::string_view(key->value().data(), key->value().size())))
    return Respond(
        Refusal(http::status::bad_request, "Sec-WebSocket-Key must be one base64-encoded 16-byte nonce"),
        false);
  auto origin = req.find(http::field::origin);
  if (origin != req.end()) {
    auto host = req.find(http::field::host);
    std::string_view hostValue =
        host == req.end() ? std::string_view() : std::string_view(host->value().data(), host->value().size());
    if (!IsOriginAllowed(std::string_view(origin->value().data(), origin->value().size()), hostValue,
                         m_state->port()))
      return Respond(Refusal(http::status::forbidden, "connections from this origin are refused"), false);
  }

  // The slot passes to the WebSocket session together with the socket.
  m_closed = true;
  m_stream.expires_never();
  m_admitted = false;
  if (channels) {
    auto session = std::make_shared<ChannelSession>(m_stream.release_socket(), m_state, true);
    m_state->slots().Transfer(this, session);
    return session->Run(std::move(req));
  }
  auto session = std::make_shared<WebSocketSession>(m_stream.release_socket(), m_state, true);
  m_state->slots().Transfer(this, session);
  session->Run(std::move(req));
}

void HttpSession::Respond(http::message_generator response, bool keepAlive) {
  m_stream.expires_after(kWriteTimeout);
  beast::async_write(m_stream, std::move(response),
                     beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), keepAlive));
}

void HttpSession::OnWrite(bool keepAlive, beast::error_code ec, size_t) {
  if (ec) {
    Fail("server", ec, "http write");
    return DoClose();
  }
  if (!keepAlive) return DoClose();
  DoRead();
}

void HttpSession::DoClose() {
  if (m_closed) return;
  m_closed = true;
  beast::error_code ignored;
  m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  m_stream.close();
}

}  // namespace zelto::net
