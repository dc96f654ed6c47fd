// Server.cpp: zelto::Server: owns the network threads, the listener and the
// shared state, and ties the instance's change feed to the sessions.
//
// Each network thread runs an io_context of its own; the listener accepts on
// the first and hands the connections to the contexts in turn, so a
// session's handlers all run on one thread and never hop between them.
//
// Shutdown order: hand every change made before Stop to the sessions, then
// unsubscribe from the feed (no publisher callback after that), then stop
// accepting and close every session, each once it has written what it
// holds, then let the contexts run out of work and join their threads. A client that does not
// answer the close handshake is torn down by its handshake timeout; should
// anything still be running after kStopGrace, the contexts are stopped
// outright.
#include "zelto/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/Beast.h"
#include "net/Listener.h"
#include "net/NormalizedOptions.h"
#include "net/SharedState.h"
#include "zelto/peer.h"

namespace zelto {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
// A network thread's event loop: epoll, its wake-up and its timers.
constexpr int kDescriptorsPerThread = 3;

}  // namespace

struct Server::Impl {
  // Constant after construction.
  ZELTO_Inst inst;
  ServerOptions options;  // Normalized

  // Held for the whole of Start and of Stop; the network threads never take
  // it, so Stop may hold it while it joins them.
  mutable drivora::Mutex mutex;
  bool started GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
  uint16_t port GUARDED_BY(mutex) = 0;
  uint32_t subscription GUARDED_BY(mutex) = 0;
  // contexts[0] also runs the listener. Destroyed in order, after the
  // threads are joined: a socket a context's handler still holds may belong
  // to a later one, never to an earlier one.
  std::vector<std::unique_ptr<net::asio::io_context>> contexts GUARDED_BY(mutex);
  // Keep the contexts running while they have no session; released by Stop.
  std::vector<net::asio::executor_work_guard<net::asio::io_context::executor_type>> keepRunning
      GUARDED_BY(mutex);
  // Encodes snapshots for the sessions; joined after the network threads,
  // which are the only ones that post to it.
  std::unique_ptr<net::asio::thread_pool> snapshots GUARDED_BY(mutex);
  std::shared_ptr<net::Listener> listener GUARDED_BY(mutex);
  std::shared_ptr<net::SharedState> state GUARDED_BY(mutex);
  std::vector<std::thread> threads GUARDED_BY(mutex);
  std::future<void> done GUARDED_BY(mutex);  // ready when every network thread's run() returned
};

Server::Server(ZELTO_Inst inst, ServerOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->inst = inst;
  // The code that corrected a write names its reason; the host's guess is
  // asked only for a write no correction named.
  options.settledReason = [inst, host = std::move(options.settledReason)](
                              const std::string& key, const Value& written, const Value& settled) {
    if (std::optional<std::string> named = GetCorrectionReason(GetEntry(inst, key), written)) return *named;
    return host ? host(key, written, settled) : std::string();
  };
  m_impl->options = net::Normalized(std::move(options));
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

  const size_t threadCount = d.options.networkThreads;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> contextPointers;
  std::vector<asio::io_context*> turnContexts;  // the same, for the shared state
  std::shared_ptr<net::Listener> listener;
  try {
    for (size_t i = 0; i < threadCount; ++i) {
      // One thread runs each: a hint of 1 spares the context its own locking.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      contextPointers.push_back(contexts.back().get());
      // Its event loop (epoll, its wake-up and timer descriptors) and its
      // sockets' service now, not at its first connection: made there, in
      // the accept handler, a failure for want of descriptors would escape
      // the network thread and abort the process.
      asio::steady_timer timer(*contexts.back());
      net::tcp::socket socket(*contexts.back());
    }
    turnContexts = contextPointers;
    listener = std::make_shared<net::Listener>(std::move(contextPointers));
  } catch (const boost::system::system_error& e) {
    if (error) {
      *error = "cannot listen on " + where + ": cannot start " + std::to_string(threadCount) +
               " network thread" + (threadCount == 1 ? "" : "s") + " (each takes " +
               std::to_string(kDescriptorsPerThread) + " file descriptors): " + e.code().message();
    }
    return false;
  }
  if (!listener->Open(net::tcp::endpoint(address, d.options.port), error)) return false;

  const uint16_t port = listener->port();
  auto snapshots = std::make_unique<asio::thread_pool>(1);
  auto state =
      std::make_shared<net::SharedState>(d.inst, d.options, port, snapshots->get_executor(), turnContexts);
  // The feed sleeps until the first client needs updates, and counts the
  // table's keys when it wakes (SharedState::AddSink).
  // A round lasts until the network threads have taken it: the instance
  // paces the next one by how long that took.
  uint32_t subscription = Subscribe(
      d.inst, [state](const std::vector<Change>& batch) { state->Publish(batch); },
      [state] { state->fanOut().AwaitRoundTaken(); });
  if (subscription == 0) {
    if (error) *error = "cannot listen on " + where + ": the instance is not valid";
    return false;
  }
  state->fanOut().SetFeed(subscription);
  listener->Run(state);

  auto promise = std::make_shared<std::promise<void>>();
  d.done = promise->get_future();
  auto running = std::make_shared<std::atomic<size_t>>(threadCount);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& context : contexts) keepRunning.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> threads;
  try {
    for (auto& context : contexts) {
      threads.emplace_back([raw = context.get(), promise, running] {
        raw->run();
        if (running->fetch_sub(1) == 1) promise->set_value();
      });
    }
  } catch (...) {
    Unsubscribe(d.inst, subscription);
    // The threads started serve until told to stop; none has a client yet.
    for (auto& context : contexts) context->stop();
    for (auto& t : threads) t.join();
    throw;
  }
  d.threads = std::move(threads);
  d.contexts = std::move(contexts);
  d.keepRunning = std::move(keepRunning);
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
  // Clients learn how the table was left (the host ends a match before it
  // stops the server): what the publisher still holds goes to the sessions,
  // which write it before their close. Without a session, or once stopped,
  // nothing waits.
  FlushAndWait(d.inst, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
  drivora::MutexLock lock(d.mutex);
  if (!d.started || d.stopped) return;
  d.stopped = true;

  Unsubscribe(d.inst, d.subscription);
  d.listener->Stop();
  // Each context ends once its sessions have closed. It is kept running
  // until every session has been told to close: a session waiting for the
  // listeners has nothing in flight on its context, which would otherwise
  // end before the session got the word.
  net::asio::post(*d.contexts[0], [state = d.state, keepRunning = std::move(d.keepRunning)]() mutable {
    state->ShutdownAll();
    keepRunning.clear();
  });
  d.keepRunning.clear();
  if (d.done.wait_for(kStopGrace) != std::future_status::ready)
    for (auto& context : d.contexts) context->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  // Clients still waiting for a read turn hold their sessions.
  d.state->ClearReadTurns();
  // Requests still queued finish and post their results to the stopped
  // network contexts, which destroy them with the rest; the pool goes first,
  // as what it holds refers to those contexts.
  d.snapshots->join();
  d.snapshots.reset();
  d.listener.reset();
  // The instance's dispatcher may still hold sessions, until the listeners
  // their sets woke have returned; a session let go after its context is
  // destroyed would touch freed memory. Should a listener not return, the
  // contexts are left in place rather than destroyed under it.
  if (!d.state->dispatcherHolds().WaitUntilZero(kStopGrace)) {
    std::fprintf(stderr,
                 "zelto server: stopped with clients' sets still waiting for the instance's listeners; "
                 "their connections' memory is not freed\n");
    for (auto& context : d.contexts) static_cast<void>(context.release());
    d.contexts.clear();
    return;
  }
  // Destroys what was left queued, sessions included; first to last.
  for (auto& context : d.contexts) context.reset();
  d.contexts.clear();
}

size_t Server::GetConnectionCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->slots().AdmittedCount() : 0;
}

size_t Server::GetUnauthenticatedCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->slots().AdmittedCount(net::Slots::Pool::kUnauthenticated) : 0;
}

uint64_t Server::GetRefusedCount() const {
  drivora::MutexLock lock(m_impl->mutex);
  return m_impl->state ? m_impl->state->slots().RefusedCount() : 0;
}

}  // namespace zelto
