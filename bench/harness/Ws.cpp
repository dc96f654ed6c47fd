// Ws.cpp: every Beast use of the benchmarks, in one translation unit (Beast
// is costly to compile).
#include "Ws.h"

#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Clock.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- client

struct WsClient::Impl {
  // The client makes only synchronous calls, so nothing ever runs this context; the socket just
  // needs one to exist.
  asio::io_context ioc{1};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // Set once TCP is connected, so Abort can reach the socket from another thread without touching
  // the stream, which is not thread-safe.
  std::atomic<int> fd{-1};
};

WsClient::WsClient() : m_impl(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::Connect(uint16_t port, const std::string& target, std::string* error,
                       std::string_view subprotocol) {
  beast::error_code ec;
  auto& socket = m_impl->ws.next_layer();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    if (error) *error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Stored before the handshake, so that Abort can also end an upgrade the peer never answers.
  m_impl->fd.store(socket.native_handle());
  // The stream keeps this decorator and calls it while building the upgrade request, so the lambda
  // owns a copy of the subprotocol, not the caller's view.
  m_impl->ws.set_option(websocket::stream_base::decorator(
      [subprotocol = std::string(subprotocol)](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "drivora-bench");
        if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
  m_impl->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    if (error) *error = "websocket handshake: " + ec.message();
    return false;
  }
  m_impl->ws.text(true);
  m_impl->ws.auto_fragment(false);
  // 64u << 20 is 67,108,864 bytes (64 MiB); a larger message makes Receive return false.
  m_impl->ws.read_message_max(64u << 20);
  return true;
}

bool WsClient::Send(std::string_view text) {
  beast::error_code ec;
  m_impl->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool WsClient::Receive(std::string* text) {
  beast::error_code ec;
  // A read appends to the buffer, so without this the previous frame would lead the new one.
  m_impl->buffer.clear();
  m_impl->ws.read(m_impl->buffer, ec);
  if (ec) return false;
  const auto data = m_impl->buffer.cdata();
  text->assign(static_cast<const char*>(data.data()), data.size());
  return true;
}

void WsClient::Abort() {
  const int fd = m_impl->fd.load();
  // shutdown, unlike close, wakes a thread blocked on the socket and leaves the descriptor
  // allocated. Before Connect the value is -1 and nothing happens.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void WsClient::Close() {
  beast::error_code ec;
  if (!m_impl->ws.is_open()) return;
  m_impl->ws.close(websocket::close_code::normal, ec);
  // Drain until the peer's close frame; bounded by the peer closing.
  while (!ec) {
    m_impl->buffer.clear();
    m_impl->ws.read(m_impl->buffer, ec);
  }
}

// ---------------------------------------------------------------- floor server

namespace {

class FloorSession;

// What the sessions share. Everything runs on the server's one thread, so
// nothing here needs a lock except the session list, which Stop reads from
// another thread.
struct FloorShared {
  std::mutex mutex;
  // Raw pointers: Run adds a session and its destructor removes it, so whoever holds the mutex
  // finds no freed session here.
  std::unordered_set<FloorSession*> sessions;            // guarded by mutex
  // Weak, so that subscribing does not keep a closed session alive; expired entries are dropped at
  // the next broadcast.
  std::vector<std::weak_ptr<FloorSession>> subscribers;  // network thread only
  std::shared_ptr<const std::string> bulk;               // the last 'z' frame, kept like a cached snapshot
};

// Owned by its pending operations: each handler holds a shared_ptr, so the session is destroyed
// once no read, write or posted shutdown refers to it.
class FloorSession : public std::enable_shared_from_this<FloorSession> {
 public:
  FloorSession(tcp::socket&& socket, FloorShared* shared) : m_ws(std::move(socket)), m_shared(shared) {}
  ~FloorSession() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->sessions.erase(this);
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Run() {
    {
      std::lock_guard lock(m_shared->mutex);
      m_shared->sessions.insert(this);
    }
    m_ws.text(true);
    m_ws.auto_fragment(false);
    m_ws.async_accept(beast::bind_front_handler(&FloorSession::OnAccept, shared_from_this()));
  }
  // Closing the socket makes pending reads and writes complete with an error; their handlers then
  // start nothing new and let go of the session.
  void Shutdown() {
    asio::post(m_ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->m_ws).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->m_ws).close(ec);
    });
  }
  // Network thread only.
  void Queue(std::shared_ptr<const std::string> frame) {
    m_queue.push_back(std::move(frame));
    // Beast allows one write at a time on a stream, so a frame queued during a write waits for
    // OnWrite to send it.
    if (!m_writing) DoWrite();
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    DoRead();
  }
  void DoRead() {
    m_in.clear();
    m_ws.async_read(m_in, beast::bind_front_handler(&FloorSession::OnRead, shared_from_this()));
  }
  void OnRead(beast::error_code ec, size_t) {
    if (ec) return;  // a closed socket is the normal end
    const int64_t now = NowNs();
    const auto data = m_in.cdata();
    const char* p = static_cast<const char*>(data.data());
    const char tag = data.size() > 0 ? p[0] : '\0';
    if (tag == 'b') {
      // Broadcast to every subscriber, one frame each, as it arrives.
      auto frame = std::make_shared<const std::string>(p, data.size());
      auto& subs = m_shared->subscribers;
      for (size_t i = 0; i < subs.size();) {
        if (auto s = subs[i].lock()) {
          s->Queue(frame);
          ++i;
        } else {
          // The last entry fills the gap and i stays put so that it is checked too: with [A, gone,
          // C], index 1 becomes C and is visited next.
          subs[i] = subs.back();
          subs.pop_back();
        }
      }
    } else if (tag == 's') {
      m_shared->subscribers.push_back(weak_from_this());
    } else if (tag == 'z') {
      size_t size = 0;
      // "z4096" gives 4096; without digits, or on overflow, size stays 0 and the answer is an
      // empty frame.
      std::from_chars(p + 1, p + data.size(), size);
      auto& bulk = m_shared->bulk;
      // Replacing the string leaves frames already queued intact, as each queue shares ownership
      // of its own.
      if (!bulk || bulk->size() != size) bulk = std::make_shared<const std::string>(size, 'x');
      Queue(bulk);
    } else if (tag == 'o') {
      Queue(std::make_shared<const std::string>(std::to_string(now)));
    } else {
      Queue(std::make_shared<const std::string>(p, data.size()));
    }
    // Only now may the next read start: DoRead clears m_in, which p pointed into until here.
    DoRead();
  }
  void DoWrite() {
    m_writing = true;
    // asio::buffer does not own the bytes, so the frame stays at the front of the queue until
    // OnWrite pops it.
    m_ws.async_write(asio::buffer(*m_queue.front()),
                     beast::bind_front_handler(&FloorSession::OnWrite, shared_from_this()));
  }
  void OnWrite(beast::error_code ec, size_t) {
    m_writing = false;
    if (ec) return;
    m_queue.pop_front();
    if (!m_queue.empty()) DoWrite();
  }

  websocket::stream<tcp::socket> m_ws;
  beast::flat_buffer m_in;
  std::deque<std::shared_ptr<const std::string>> m_queue;
  bool m_writing = false;
  FloorShared* m_shared;
};

}  // namespace

struct FloorServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  bool started = false;
  FloorShared shared;

  void DoAccept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<FloorSession>(std::move(socket), &shared)->Run();
      DoAccept();
    });
  }
};

FloorServer::FloorServer() : m_impl(std::make_unique<Impl>()) {}
FloorServer::~FloorServer() { Stop(); }

bool FloorServer::Start(std::string* error) {
  Impl& d = *m_impl;
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which is read back after listen.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol(), ec);
  if (!ec) d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(ep, ec);
  if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "floor server: " + ec.message();
    return false;
  }
  d.port = d.acceptor.local_endpoint().port();
  // Queued before the thread starts, because run returns at once when it has no work.
  d.DoAccept();
  d.thread = std::thread([&d] { d.ioc.run(); });
  d.started = true;
  return true;
}

uint16_t FloorServer::Port() const { return m_impl->port; }

// Closing the listener and the sessions leaves the context without work, so run returns and the
// join ends. Calling this on the network thread would make it join itself.
void FloorServer::Stop() {
  Impl& d = *m_impl;
  if (!d.started) return;
  d.started = false;
  asio::post(d.ioc, [&d] {
    beast::error_code ec;
    d.acceptor.close(ec);
    // Declared outside the lock's scope: dropping a last reference under the lock would run the
    // session's destructor, which takes the same mutex.
    std::vector<std::shared_ptr<FloorSession>> open;
    {
      std::lock_guard lock(d.shared.mutex);
      for (FloorSession* s : d.shared.sessions) {
        // A session whose last owner is gone is being destroyed: skip it.
        if (auto p = s->weak_from_this().lock()) open.push_back(std::move(p));
      }
    }
    for (auto& s : open) s->Shutdown();
  });
  d.thread.join();
}

int RunFloorServerProcess() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before Start so that the network thread inherits the mask and the signals stay pending
  // for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  FloorServer server;
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << error << "\n";
    return 2;
  }
  // endl flushes, so a parent reading the output through a pipe gets the port at once.
  std::cout << "floor: listening on http://127.0.0.1:" << server.Port() << "/" << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

}  // namespace bench
