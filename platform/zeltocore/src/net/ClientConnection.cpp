// ClientConnection.cpp: the client's WebSocket connection, from resolving the
// server's name to the last frame.
#include "net/ClientConnection.h"

#include <string_view>
#include <utility>

#include "net/MessageCodec.h"
#include "zelto/protocol.h"

namespace zelto::net {

namespace {

// A snapshot may be far larger than any frame a client may send.
constexpr size_t kMaxServerFrame = 256 * 1024 * 1024;
// Output waiting beyond this means the server no longer reads.
constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
constexpr int kReceiveBufferBytes = 128 * 1024;
// A silence check this late ran after this process itself was held up: what
// the server sent meanwhile may still wait to be read.
constexpr auto kLateCheck = std::chrono::milliseconds(100);
constexpr auto kRecheck = std::chrono::milliseconds(20);

long long Millis(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ClientConnection::ClientConnection(const ClientStrand& strand, WsUrl url,
                                   std::chrono::milliseconds connectTimeout, Observer* observer)
    : m_url(std::move(url)),
      m_connectTimeout(connectTimeout),
      m_observer(observer),
      m_resolver(strand),
      m_ws(strand),
      m_beatTimer(strand) {}

// Each pending operation holds a shared_ptr to this connection through its handler, so the object
// must already be owned by a shared_ptr when this is called.
void ClientConnection::Start() {
  m_resolver.async_resolve(m_url.host, std::to_string(m_url.port),
                           beast::bind_front_handler(&ClientConnection::OnResolve, shared_from_this()));
}

void ClientConnection::Write(std::string text) {
  if (m_dead) return;
  // The count includes the frame in flight. A single text above 16 MiB therefore ends the
  // connection even when nothing else is queued.
  m_queuedBytes += text.size();
  m_queue.push_back(std::move(text));
  if (m_queuedBytes > kMaxQueuedBytes) return Lose("the server does not read (output queue full)");
  // Only one async_write may be pending on a stream; while one is, the frame waits its turn and
  // OnWrite sends it.
  if (!m_writing) DoWrite();
}

void ClientConnection::Close() {
  if (m_dead) return;
  m_dead = true;
  m_beatTimer.cancel();
  m_resolver.cancel();
  if (m_open && !m_writing) {
    m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->m_ws).socket().close(ignored);
    });
    return;
  }
  beast::get_lowest_layer(m_ws).close();
}

void ClientConnection::OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
  // The error is looked at before m_dead because a Close during the lookup arrives here as a
  // cancelled operation, and Lose has yet to report it.
  if (ec) return Lose("cannot resolve " + m_url.host + ": " + ec.message());
  if (m_dead) return;
  // One deadline covers the whole connect, however many endpoints the name resolved to.
  beast::get_lowest_layer(m_ws).expires_after(m_connectTimeout);
  beast::get_lowest_layer(m_ws).async_connect(
      results, beast::bind_front_handler(&ClientConnection::OnConnect, shared_from_this()));
}

void ClientConnection::OnConnect(beast::error_code ec, tcp::endpoint) {
  if (ec) return Lose("cannot connect to " + m_url.hostHeader + ": " + ec.message());
  if (m_dead) return;
  beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ec);
  // A bounded receive buffer: the kernel would otherwise grow it to
  // megabytes of small update frames while this client is busy, all of them
  // read before the latest; bounded, the server's queue backs up instead and
  // merges them (see ServerLimits::sendBufferBytes).
  beast::get_lowest_layer(m_ws).socket().set_option(
      asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
  beast::get_lowest_layer(m_ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = m_connectTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  m_ws.set_option(timeouts);
  m_ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "zelto-client"); }));
  m_ws.read_message_max(kMaxServerFrame);
  m_ws.text(true);
  // The server's own pings are a sign of life too.
  m_ws.control_callback(
      [this](websocket::frame_type, beast::string_view) { m_heardAt = std::chrono::steady_clock::now(); });
  m_ws.async_handshake(m_response, m_url.hostHeader, m_url.target,
                       beast::bind_front_handler(&ClientConnection::OnHandshake, shared_from_this()));
}

void ClientConnection::OnHandshake(beast::error_code ec) {
  if (ec == websocket::error::upgrade_declined) return Lose(DeclinedReason());
  if (ec) return Lose("WebSocket handshake with " + m_url.hostHeader + " failed: " + ec.message());
  if (m_dead) return;
  // The flag is set before OnOpen so that a Close made inside that call already counts as one on
  // an open connection. Reading starts after OnOpen, so no OnMessage can precede it.
  m_open = true;
  m_observer->OnOpen(this);
  DoRead();
}

void ClientConnection::DoRead() {
  m_ws.async_read(m_buffer, beast::bind_front_handler(&ClientConnection::OnRead, shared_from_this()));
}

void ClientConnection::OnRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::closed) {
      auto reason = m_ws.reason();
      std::string why = "the server closed the connection";
      if (!reason.reason.empty()) why += " (" + std::string(reason.reason.c_str()) + ")";
      return Lose(why);
    }
    return Lose("connection lost: " + ec.message());
  }
  if (m_dead) return;
  m_heardAt = std::chrono::steady_clock::now();
  if (m_pingSentAt) {  // answered: the next ping after the next quiet spell
    m_pingSentAt.reset();
    m_rechecking = false;
    ArmBeat(m_heardAt + kQuietMs);
  }
  std::string text = beast::buffers_to_string(m_buffer.data());
  m_buffer.clear();
  m_observer->OnMessage(this, text);
  if (!m_dead) DoRead();
}

void ClientConnection::DoWrite() {
  m_writing = true;
  // The buffer only points into the front string, which must stay untouched until OnWrite. Adding
  // to the back of a deque does not move its elements, so Write may go on queueing meanwhile.
  m_ws.async_write(asio::buffer(m_queue.front()),
                   beast::bind_front_handler(&ClientConnection::OnWrite, shared_from_this()));
}

void ClientConnection::OnWrite(beast::error_code ec, size_t) {
  m_writing = false;
  if (ec) return Lose("connection lost: " + ec.message());
  m_queuedBytes -= m_queue.front().size();
  m_queue.pop_front();
  if (m_dead) return;
  if (!m_queue.empty()) DoWrite();
}

void ClientConnection::WatchSilence(std::chrono::milliseconds silence) {
  if (m_dead || !m_open || silence.count() <= 0) return;
  m_silence = silence;
  m_heardAt = m_lastBeat = std::chrono::steady_clock::now();
  m_bufferedAtBeat = m_buffer.size();
  m_pingSentAt.reset();
  ArmBeat(m_heardAt + kQuietMs);
}

void ClientConnection::ArmBeat(std::chrono::steady_clock::time_point due) {
  m_beatDue = due;
  m_beatTimer.expires_at(due);
  m_beatTimer.async_wait(beast::bind_front_handler(&ClientConnection::OnBeat, shared_from_this()));
}

void ClientConnection::OnBeat(beast::error_code ec) {
  if (ec || m_dead) return;  // re-armed (answered) or ended
  const auto now = std::chrono::steady_clock::now();
  const bool late = now - m_beatDue > kLateCheck;
  // Bytes that no completed read has shown yet: part of a long frame, or
  // what waited in the kernel while this process did not run.
  beast::error_code ignored;
  const size_t buffered = m_buffer.size();
  if ((buffered != m_bufferedAtBeat || beast::get_lowest_layer(m_ws).socket().available(ignored) > 0) &&
      m_heardAt < m_lastBeat)
    m_heardAt = now;
  m_bufferedAtBeat = buffered;
  m_lastBeat = now;
  if (m_pingSentAt && m_heardAt >= *m_pingSentAt) m_pingSentAt.reset();
  if (m_pingSentAt) {
    if (now - *m_pingSentAt < m_silence) return ArmBeat(*m_pingSentAt + m_silence);
    if (late && !m_rechecking) {
      m_rechecking = true;  // let reads that are due run first
      return ArmBeat(now + kRecheck);
    }
    return Lose("the server was silent for " + std::to_string(Millis(now - m_heardAt)) +
                " ms (its console timeout is " + std::to_string(m_silence.count()) + " ms)");
  }
  m_rechecking = false;
  if (now - m_heardAt < kQuietMs) return ArmBeat(m_heardAt + kQuietMs);
  m_pingSentAt = now;
  Write(EncodeHeartbeat());
  if (!m_dead) ArmBeat(now + m_silence);
}

void ClientConnection::Lose(const std::string& reason) {
  m_beatTimer.cancel();
  if (!m_dead) {
    m_dead = true;
    beast::get_lowest_layer(m_ws).close();
  }
  if (!m_reported) {
    m_reported = true;
    m_observer->OnLost(this, reason);
  }
}

// The server's 404 names no path, so a wrong one also gets the endpoint's URL.
std::string ClientConnection::DeclinedReason() const {
  std::string body = m_response.body().substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::string text = "the server at " + m_url.hostHeader + " refused a WebSocket connection to " +
                     m_url.target + ": HTTP " + std::to_string(m_response.result_int());
  if (!body.empty()) text += " (" + body + ")";
  // The query is no part of the comparison: "/x?y=1" is compared as "/x". Without a '?', find
  // gives npos and the whole target is kept.
  const std::string_view path = std::string_view(m_url.target).substr(0, m_url.target.find('?'));
  if (m_response.result() == http::status::not_found && path != kWebSocketPath)
    text += "; its endpoint is ws://" + m_url.hostHeader + kWebSocketPath;
  return text;
}

}  // namespace zelto::net
