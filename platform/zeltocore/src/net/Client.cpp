// Client.cpp: zelto::Client: mirrors a server's table into a local instance.
//
// Threads: one network thread runs an io_context; every connection and the
// backoff timer live on one strand of it. The instance's publisher thread
// hands over local changes (posted to the strand, in order); callers' threads
// only wait on m_cv.
//
// Local writes made while no connection is open are not kept: the next
// snapshot replaces them. (Resending a stale write after a reconnection could
// re-enable a robot that someone disabled meanwhile.)
//
// A local write is a proposal: when the server refuses it (an error naming
// its key) or it cannot be sent at all, the mirror takes back the value it
// last had from the server for that key, or none, so it never goes on
// holding a value the server does not. serverValues is that record; any
// change of the server made meanwhile is still on its way in an update.
//
// Sync flushes the instance and waits until the feed has handed every
// earlier local change to the strand (FlushAndWait), then sends a ping behind
// those sets; its pong means the server has handled them.
#include "zelto/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/Address.h"
#include "net/Beast.h"
#include "net/MessageCodec.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace zelto {

namespace {

using net::asio::steady_timer;
using net::beast::error_code;
namespace asio = net::asio;
namespace beast = net::beast;
namespace websocket = net::websocket;
using net::tcp;

constexpr size_t kMaxServerFrame = 256 * 1024 * 1024;
constexpr size_t kMaxOutgoingFrame = 60 * 1024;  // under the server's 64 KiB
constexpr size_t kMaxEntriesPerSet = 256;
constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
constexpr auto kStopGrace = std::chrono::seconds(5);

bool IsFatal(const std::string& code) {
  return code == net::code::kUnauthorized || code == net::code::kBadVersion || code == net::code::kNotHello;
}

}  // namespace

class ClientConnection;

struct Mirror {
  Mirror(ZELTO_Inst i, ClientOptions o) : inst(i), options(std::move(o)), serverPeer(NewPeerId()) {}

  // Network-thread side, all on `strand`.
  void Connect();
  void OnOpen(ClientConnection* conn);
  void OnMessage(ClientConnection* conn, const std::string& text);
  void OnLost(ClientConnection* conn, const std::string& reason);
  void ScheduleReconnect();
  void SendLocal(const std::vector<net::WireEntry>& entries);
  void SendChunk(std::vector<net::WireEntry> entries);
  void SendPing(int64_t id);
  void ReportError(const ServerError& error);
  // Puts the server's value of `key` back into the instance (see the top).
  void TakeBack(const std::string& key);

  // Publisher-thread side.
  void OnBatch(const std::vector<Change>& batch);

  // Constant after construction.
  const ZELTO_Inst inst;
  const ClientOptions options;
  const PeerId serverPeer;
  std::optional<net::WsUrl> url;  // set in Start, then constant

  asio::io_context ioc{1};
  asio::strand<asio::io_context::executor_type> strand{ioc.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::future<void> done;
  uint32_t subscription = 0;

  // Used on the strand only.
  std::shared_ptr<ClientConnection> current;
  steady_timer backoffTimer{strand};
  int backoffMs = 0;
  bool fatal = false;  // the server refused us for good (token, version)
  // The latest value the server sent for each key since the last snapshot.
  std::unordered_map<std::string, std::shared_ptr<const Value>> serverValues;

  mutable std::mutex mutex;
  std::condition_variable cv;  // any of the state below changed
  // State below is guarded by mutex.
  bool started = false;
  bool stopping = false;
  bool connected = false;         // a snapshot was applied on the open connection
  bool failed = false;            // no more attempts will be made
  uint64_t snapshots = 0;
  uint64_t losses = 0;            // connections lost so far
  std::string lastError;
  int64_t nextPingId = 1;  // ids of pings and of Write's sets
  int64_t lastPong = 0;
  // Write's sets waiting for their ack, by id.
  struct PendingWrite {
    WriteResult result;
    bool done = false;
  };
  std::unordered_map<int64_t, std::shared_ptr<PendingWrite>> writesInFlight;
  std::function<void(const ServerError&)> errorHandler;
  std::function<void(bool)> connectionHandler;
};

// One connection attempt and, when it succeeds, the connection. Lives on the
// client's strand; kept alive by its pending operations.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(Mirror* owner)
      : m_owner(owner), m_resolver(owner->strand), m_ws(owner->strand) {}

  void Start() {
    const auto& url = *m_owner->url;
    m_resolver.async_resolve(url.host, std::to_string(url.port),
                             beast::bind_front_handler(&ClientConnection::OnResolve, shared_from_this()));
  }

  bool open() const { return m_open; }

  void Write(std::string text) {
    if (m_dead) return;
    m_queuedBytes += text.size();
    m_queue.push_back(std::move(text));
    if (m_queuedBytes > kMaxQueuedBytes) return Lose("the server does not read (output queue full)");
    if (!m_writing) DoWrite();
  }

  // Ends the connection: a close handshake when possible, else at once.
  void Close() {
    if (m_dead) return;
    m_dead = true;
    m_resolver.cancel();
    if (m_open && !m_writing) {
      m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->m_ws).socket().close(ignored);
      });
      return;
    }
    beast::get_lowest_layer(m_ws).close();
  }

 private:
  void OnResolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) return Lose("cannot resolve " + m_owner->url->host + ": " + ec.message());
    if (m_dead) return;
    beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(m_owner->options.connectTimeoutMs));
    beast::get_lowest_layer(m_ws).async_connect(
        results, beast::bind_front_handler(&ClientConnection::OnConnect, shared_from_this()));
  }

  void OnConnect(error_code ec, tcp::endpoint) {
    if (ec) return Lose("cannot connect to " + m_owner->url->hostHeader + ": " + ec.message());
    if (m_dead) return;
    beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ec);
    beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::milliseconds(m_owner->options.connectTimeoutMs);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_ws.set_option(timeouts);
    m_ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(net::http::field::user_agent, "zelto-client"); }));
    m_ws.read_message_max(kMaxServerFrame);
    m_ws.text(true);
    m_ws.async_handshake(m_response, m_owner->url->hostHeader, m_owner->url->target,
                         beast::bind_front_handler(&ClientConnection::OnHandshake, shared_from_this()));
  }

  void OnHandshake(error_code ec) {
    if (ec == websocket::error::upgrade_declined) return Lose(DeclinedReason());
    if (ec) return Lose("WebSocket handshake with " + m_owner->url->hostHeader + " failed: " + ec.message());
    if (m_dead) return;
    m_open = true;
    m_owner->OnOpen(this);
    DoRead();
  }

  void DoRead() {
    m_ws.async_read(m_buffer, beast::bind_front_handler(&ClientConnection::OnRead, shared_from_this()));
  }

  void OnRead(error_code ec, size_t) {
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
    std::string text = beast::buffers_to_string(m_buffer.data());
    m_buffer.clear();
    m_owner->OnMessage(this, text);
    if (!m_dead) DoRead();
  }

  void DoWrite() {
    m_writing = true;
    m_ws.async_write(asio::buffer(m_queue.front()),
                     beast::bind_front_handler(&ClientConnection::OnWrite, shared_from_this()));
  }

  void OnWrite(error_code ec, size_t) {
    m_writing = false;
    if (ec) return Lose("connection lost: " + ec.message());
    m_queuedBytes -= m_queue.front().size();
    m_queue.pop_front();
    if (m_dead) return;
    if (!m_queue.empty()) DoWrite();
  }

  void Lose(const std::string& reason) {
    const bool wasDead = m_dead;
    if (!wasDead) {
      m_dead = true;
      beast::get_lowest_layer(m_ws).close();
    }
    // Only the first report counts, and only while this is the current one.
    if (!m_reported) {
      m_reported = true;
      m_owner->OnLost(this, reason);
    }
  }

  // A refused upgrade in the server's words. The server's 404 names no path,
  // so a wrong one also gets the endpoint's URL.
  std::string DeclinedReason() const {
    const net::WsUrl& url = *m_owner->url;
    std::string body = m_response.body().substr(0, 200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::string text = "the server at " + url.hostHeader + " refused a WebSocket connection to " + url.target +
                       ": HTTP " + std::to_string(m_response.result_int());
    if (!body.empty()) text += " (" + body + ")";
    const std::string_view path = std::string_view(url.target).substr(0, url.target.find('?'));
    if (m_response.result() == net::http::status::not_found && path != kWebSocketPath)
      text += "; its endpoint is ws://" + url.hostHeader + kWebSocketPath;
    return text;
  }

  Mirror* const m_owner;  // outlives every connection (joined in Stop)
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
};

struct Client::Impl : Mirror {
  using Mirror::Mirror;
};

void Mirror::Connect() {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
  }
  current = std::make_shared<ClientConnection>(this);
  current->Start();
}

void Mirror::OnOpen(ClientConnection* conn) {
  if (conn != current.get()) return;
  conn->Write(net::EncodeHello(options.name, options.token, options.console));
}

void Mirror::OnMessage(ClientConnection* conn, const std::string& text) {
  if (conn != current.get()) return;
  net::ServerMessage m = net::DecodeServerMessage(text);
  switch (m.type) {
    case net::ServerMessageType::kSnapshot:
    case net::ServerMessageType::kUpdate: {
      if (m.type == net::ServerMessageType::kSnapshot) serverValues.clear();
      std::vector<RemoteWrite> others;
      std::vector<RemoteWrite> own;
      for (net::WireEntry& e : m.entries) {
        serverValues[e.key] = e.value;
        (e.own ? own : others).push_back(RemoteWrite{std::move(e.key), std::move(e.value)});
      }
      if (!others.empty()) ApplyRemoteWrites(inst, serverPeer, others, true);
      if (!own.empty()) ApplyRemoteWrites(inst, serverPeer, own, false);
      if (m.type == net::ServerMessageType::kSnapshot) {
        std::function<void(bool)> handler;
        bool first = false;
        {
          std::lock_guard lock(mutex);
          first = !connected;
          connected = true;
          ++snapshots;
          lastError.clear();
          handler = connectionHandler;
        }
        cv.notify_all();
        backoffMs = 0;
        if (first && handler) handler(true);
      }
      return;
    }
    case net::ServerMessageType::kPong: {
      {
        std::lock_guard lock(mutex);
        if (m.id) lastPong = std::max(lastPong, *m.id);
      }
      cv.notify_all();
      return;
    }
    case net::ServerMessageType::kAck: {
      {
        std::lock_guard lock(mutex);
        auto it = m.id ? writesInFlight.find(*m.id) : writesInFlight.end();
        if (it == writesInFlight.end()) return;
        WriteResult& r = it->second->result;
        r.applied = static_cast<size_t>(std::max<int64_t>(0, m.applied));
        r.refused = static_cast<size_t>(std::max<int64_t>(0, m.refused));
        for (net::SettledEntry& e : m.settled)
          r.settled.push_back(WriteResult::Settled{std::move(e.key), std::move(e.value), std::move(e.reason)});
        it->second->done = true;
      }
      cv.notify_all();
      return;
    }
    case net::ServerMessageType::kError: {
      ServerError error{m.error.code, m.error.key, m.error.message, m.error.id.value_or(-1)};
      // An error naming a key refused one entry of a set of ours.
      if (!error.key.empty()) TakeBack(error.key);
      if (m.error.id) {
        std::lock_guard lock(mutex);
        if (auto it = writesInFlight.find(*m.error.id); it != writesInFlight.end()) {
          it->second->result.errors.push_back(error);
          return;
        }
      }
      if (IsFatal(error.code)) {
        fatal = true;
        std::lock_guard lock(mutex);
        lastError = "refused by the server: " + error.code + (error.message.empty() ? "" : ": " + error.message);
      }
      ReportError(error);
      return;
    }
    case net::ServerMessageType::kInvalid:
      ReportError(ServerError{"bad_message", {}, "cannot read a message from the server: " + m.problem, -1});
      return;
  }
}

void Mirror::ReportError(const ServerError& error) {
  std::function<void(const ServerError&)> handler;
  {
    std::lock_guard lock(mutex);
    handler = errorHandler;
  }
  if (handler) handler(error);
}

void Mirror::TakeBack(const std::string& key) {
  auto it = serverValues.find(key);
  if (it == serverValues.end()) {
    ClearRemoteEntries(inst, {key});
  } else {
    ApplyRemoteWrites(inst, serverPeer, {RemoteWrite{key, it->second}}, true);
  }
}

void Mirror::OnLost(ClientConnection* conn, const std::string& reason) {
  if (conn != current.get()) return;
  current.reset();
  std::function<void(bool)> handler;
  bool wasConnected = false;
  bool again = false;
  {
    std::lock_guard lock(mutex);
    wasConnected = connected;
    connected = false;
    ++losses;
    if (!fatal) lastError = reason;
    again = options.reconnect && !fatal && !stopping;
    if (!again) failed = true;
    handler = connectionHandler;
  }
  cv.notify_all();
  if (wasConnected && handler) handler(false);
  if (again) ScheduleReconnect();
}

void Mirror::ScheduleReconnect() {
  backoffMs = backoffMs == 0 ? std::max(1, options.minBackoffMs) : std::min(backoffMs * 2, options.maxBackoffMs);
  backoffTimer.expires_after(std::chrono::milliseconds(backoffMs));
  backoffTimer.async_wait([this](error_code ec) {
    if (!ec) Connect();
  });
}

void Mirror::OnBatch(const std::vector<Change>& batch) {
  std::vector<net::WireEntry> local;
  for (const Change& c : batch)
    if (c.origin == kLocalPeer && c.value) local.push_back(net::WireEntry{c.key, c.value, false});
  if (!local.empty()) asio::post(strand, [this, local = std::move(local)] { SendLocal(local); });
}

void Mirror::SendLocal(const std::vector<net::WireEntry>& entries) {
  if (!current || !current->open()) return;
  for (size_t i = 0; i < entries.size(); i += kMaxEntriesPerSet) {
    auto end = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + kMaxEntriesPerSet));
    SendChunk(std::vector<net::WireEntry>(entries.begin() + static_cast<std::ptrdiff_t>(i), end));
  }
}

void Mirror::SendChunk(std::vector<net::WireEntry> entries) {
  std::string frame = net::EncodeSet(std::nullopt, entries);
  if (frame.size() <= kMaxOutgoingFrame) return current->Write(std::move(frame));
  if (entries.size() == 1) {
    TakeBack(entries.front().key);
    ReportError(ServerError{std::string(net::code::kFrameTooLarge), entries.front().key,
                            "not sent: the entry does not fit in one frame", -1});
    return;
  }
  size_t half = entries.size() / 2;
  SendChunk(std::vector<net::WireEntry>(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(half)));
  if (current) SendChunk(std::vector<net::WireEntry>(entries.begin() + static_cast<std::ptrdiff_t>(half), entries.end()));
}

void Mirror::SendPing(int64_t id) {
  if (current && current->open()) current->Write(net::EncodePing(id));
}

Client::Client(ZELTO_Inst inst, ClientOptions options) : m_impl(std::make_unique<Impl>(inst, std::move(options))) {}

Client::~Client() { Stop(); }

void Client::Start() {
  Impl& d = *m_impl;
  {
    std::lock_guard lock(d.mutex);
    if (d.started) return;
    d.started = true;
    std::string why;
    d.url = net::ParseServerUrl(d.options.url, &why);
    if (!d.url) {
      d.failed = true;
      d.lastError = "bad server URL \"" + d.options.url + "\": " + why;
      return;
    }
  }
  d.subscription = Subscribe(d.inst, [impl = m_impl.get()](const std::vector<Change>& batch) { impl->OnBatch(batch); });
  d.work.emplace(d.ioc.get_executor());
  asio::post(d.strand, [impl = m_impl.get()] { impl->Connect(); });
  auto promise = std::make_shared<std::promise<void>>();
  d.done = promise->get_future();
  d.thread = std::thread([impl = m_impl.get(), promise] {
    impl->ioc.run();
    promise->set_value();
  });
}

void Client::Stop() {
  Impl& d = *m_impl;
  {
    std::lock_guard lock(d.mutex);
    if (!d.started || d.stopping) return;
    d.stopping = true;
    d.failed = true;
  }
  d.cv.notify_all();
  if (d.subscription != 0) Unsubscribe(d.inst, d.subscription);
  if (!d.thread.joinable()) return;
  asio::post(d.strand, [impl = m_impl.get()] {
    impl->backoffTimer.cancel();
    if (impl->current) {
      impl->current->Close();
      impl->current.reset();
    }
  });
  d.work.reset();
  if (d.done.wait_for(kStopGrace) != std::future_status::ready) d.ioc.stop();
  d.thread.join();
}

bool Client::WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh) {
  Impl& d = *m_impl;
  std::unique_lock lock(d.mutex);
  auto ready = [&] { return fresh ? d.connected : d.snapshots > 0; };
  d.cv.wait_for(lock, timeout, [&] { return ready() || d.failed; });
  return ready() && !d.stopping;
}

bool Client::Sync(std::chrono::milliseconds timeout) {
  Impl& d = *m_impl;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t losses;
  {
    std::lock_guard lock(d.mutex);
    if (!d.connected || d.stopping) return false;
    losses = d.losses;
  }
  // Every local change made before the call is then posted to the strand.
  if (!FlushAndWait(d.inst, timeout)) return false;
  std::unique_lock lock(d.mutex);
  auto lost = [&] { return d.losses != losses || d.stopping; };
  if (lost()) return false;
  const int64_t id = d.nextPingId++;
  lock.unlock();
  asio::post(d.strand, [impl = m_impl.get(), id] { impl->SendPing(id); });
  lock.lock();
  return d.cv.wait_until(lock, deadline, [&] { return d.lastPong >= id || lost(); }) && !lost();
}

bool Client::Write(const std::vector<RemoteWrite>& writes, std::chrono::milliseconds timeout, WriteResult* result) {
  Impl& d = *m_impl;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<net::WireEntry> entries;
  for (const RemoteWrite& w : writes)
    if (w.value) entries.push_back(net::WireEntry{w.key, w.value, false});
  std::string frame;
  int64_t id;
  uint64_t losses;
  auto pending = std::make_shared<Mirror::PendingWrite>();
  {
    std::lock_guard lock(d.mutex);
    if (!d.connected || d.stopping) return false;
    losses = d.losses;
    id = d.nextPingId++;
    frame = net::EncodeSet(id, entries);
    if (frame.size() > kMaxOutgoingFrame || entries.size() > kMaxEntriesPerSet) return false;
    d.writesInFlight[id] = pending;
  }
  asio::post(d.strand, [impl = m_impl.get(), frame = std::move(frame)]() mutable {
    if (impl->current && impl->current->open()) impl->current->Write(std::move(frame));
  });
  std::unique_lock lock(d.mutex);
  auto lost = [&] { return d.losses != losses || d.stopping; };
  d.cv.wait_until(lock, deadline, [&] { return pending->done || lost(); });
  d.writesInFlight.erase(id);
  if (pending->done && result != nullptr) *result = std::move(pending->result);
  return pending->done;
}

bool Client::IsConnected() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connected;
}

uint64_t Client::GetSnapshotCount() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->snapshots;
}

std::string Client::GetLastError() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->lastError;
}

void Client::SetErrorHandler(std::function<void(const ServerError&)> handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->errorHandler = std::move(handler);
}

void Client::SetConnectionHandler(std::function<void(bool connected)> handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->connectionHandler = std::move(handler);
}

}  // namespace zelto
