// Server.cpp: zelto::Server: owns the network thread, the listener and the
// shared state, and ties the instance's change feed to the sessions.
//
// Shutdown order: unsubscribe from the feed (no publisher callback after
// that), then stop accepting and close every session on the network thread,
// then let the io_context run out of work and join its thread. A client that
// does not answer the close handshake is torn down by its handshake timeout;
// should anything still be running after kStopGrace, the io_context is
// stopped outright.
#include "zelto/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "drivora/thread_safety.h"
#include "net/Beast.h"
#include "net/Listener.h"
#include "net/SharedState.h"
#include "zelto/peer.h"

namespace zelto {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

// With a token every client is in the pre-token pool until its hello, so the
// pre-token time governs both the HTTP request and the hello.
ServerOptions SessionOptions(ServerOptions options) {
  ServerLimits& limits = options.limits;
  if (!options.token.empty()) {
    limits.unauthenticatedHelloMs = std::min(limits.unauthenticatedHelloMs, limits.helloTimeoutMs);
    limits.helloTimeoutMs = limits.unauthenticatedHelloMs;
  }
  return options;
}

}  // namespace

struct Server::Impl {
  // Constant after construction.
  ZELTO_Inst inst;
  ServerOptions options;

  // Held for the whole of Start and of Stop; the network thread never takes
  // it, so Stop may hold it while it joins that thread.
  mutable drivora::Mutex mutex;
  bool started GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
  uint16_t port GUARDED_BY(mutex) = 0;
  uint32_t subscription GUARDED_BY(mutex) = 0;
  std::unique_ptr<net::asio::io_context> ioc GUARDED_BY(mutex);
  // Encodes snapshots for the sessions; joined after the network thread,
  // which is the only one that posts to it.
  std::unique_ptr<net::asio::thread_pool> snapshots GUARDED_BY(mutex);
  std::shared_ptr<net::Listener> listener GUARDED_BY(mutex);
  std::shared_ptr<net::SharedState> state GUARDED_BY(mutex);
  std::thread thread GUARDED_BY(mutex);
  std::future<void> done GUARDED_BY(mutex);  // ready when the network thread's run() returned
};

Server::Server(ZELTO_Inst inst, ServerOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->inst = inst;
  m_impl->options = std::move(options);
}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  namespace asio = net::asio;
  Impl& d = *m_impl;
  drivora::MutexLock lock(d.mutex);
  if (d.started) {
    if (error) *error = "the server was already started";
    return false;
  }

  const std::string where = d.options.address + ":" + std::to_string(d.options.port);
  asio::ip::address address;
  {
    net::beast::error_code ec;
    address = d.options.address == "localhost" ? asio::ip::make_address("127.0.0.1")
                                               : asio::ip::make_address(d.options.address, ec);
    if (ec) {
      if (error) *error = "cannot listen on " + where + ": not an IP address";
      return false;
    }
  }

  auto ioc = std::make_unique<asio::io_context>(1);
  auto listener = std::make_shared<net::Listener>(*ioc);
  if (!listener->Open(net::tcp::endpoint(address, d.options.port), error)) return false;

  const uint16_t port = listener->port();
  auto snapshots = std::make_unique<asio::thread_pool>(1);
  auto state =
      std::make_shared<net::SharedState>(d.inst, SessionOptions(d.options), port, snapshots->get_executor());
  // The feed sleeps until the first client needs updates, and counts the
  // table's keys when it wakes (SharedState::AddSink).
  uint32_t subscription =
      Subscribe(d.inst, [state](const std::vector<Change>& batch) { state->Publish(batch); });
  if (subscription == 0) {
    if (error) *error = "cannot listen on " + where + ": the instance is not valid";
    return false;
  }
  state->SetFeed(subscription);
  listener->Run(state);

  auto promise = std::make_shared<std::promise<void>>();
  d.done = promise->get_future();
  asio::io_context* raw = ioc.get();
  try {
    d.thread = std::thread([raw, promise] {
      raw->run();
      promise->set_value();
    });
  } catch (...) {
    Unsubscribe(d.inst, subscription);
    throw;
  }
  d.ioc = std::move(ioc);
  d.snapshots = std::move(snapshots);
  d.listener = std::move(listener);
  d.state = std::move(state);
  d.subscription = subscription;
  d.port = port;
  d.started = true;
  return true;
}

uint16_t Server::GetPort() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->port;
}

void Server::Stop() {
  Impl& d = *m_impl;
  drivora::MutexLock lock(d.mutex);
  if (!d.started || d.stopped) return;
  d.stopped = true;

  Unsubscribe(d.inst, d.subscription);
  d.listener->Stop();
  net::asio::post(*d.ioc, [state = d.state] { state->ShutdownAll(); });
  if (d.done.wait_for(kStopGrace) != std::future_status::ready) d.ioc->stop();
  d.thread.join();
  // Requests still queued finish and post their results to the stopped
  // network context, which destroys them with the rest; the pool goes first,
  // as what it holds refers to that context.
  d.snapshots->join();
  d.snapshots.reset();
  d.listener.reset();
  d.ioc.reset();  // destroys what was left queued, sessions included
}

size_t Server::GetConnectionCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->AdmittedCount() : 0;
}

size_t Server::GetUnauthenticatedCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->AdmittedCount(net::SharedState::Pool::kUnauthenticated) : 0;
}

uint64_t Server::GetRefusedCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->RefusedCount() : 0;
}

}  // namespace zelto
