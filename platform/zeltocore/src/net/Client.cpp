// Client.cpp: zelto::Client: owns the client's network thread and its
// io_context, ties the instance's change feed to the mirror, and hands every
// other call to the mirror (Mirror.h).
//
// Start and Stop run one at a time, each from start to end under the
// lifecycle mutex, and Stop is final: whatever order concurrent calls take,
// the last Stop to return (the destructor's included) returns with the
// network thread joined and the feed unsubscribed. The mirror never takes
// that mutex, so Stop can hold it while it joins.
//
// Shutdown order: the mirror stops waiting and connecting, the feed is
// unsubscribed (no publisher callback after that), the connection is closed
// on the strand, then the io_context runs out of work and its thread is
// joined; should anything still be running after kStopGrace, the io_context
// is stopped outright.
#include "zelto/client.h"

#include <future>
#include <optional>
#include <thread>

#include "drivora/thread_safety.h"
#include "net/Beast.h"
#include "net/Mirror.h"

namespace zelto {

namespace {

namespace asio = net::asio;

constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

struct Client::Impl {
  Impl(ZELTO_Inst inst, ClientOptions options) : mirror(inst, std::move(options), strand) {}

  // Constant after construction; thread-safe themselves. The io_context
  // comes first so that it goes last: the mirror's timer and connections
  // belong to it.
  asio::io_context ioc{1};
  net::ClientStrand strand{ioc.get_executor()};
  net::Mirror mirror;

  drivora::Mutex lifecycle;  // held for the whole of Start and of Stop
  enum class Phase { kIdle, kStarted, kStopped };
  Phase phase GUARDED_BY(lifecycle) = Phase::kIdle;
  uint32_t subscription GUARDED_BY(lifecycle) = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work GUARDED_BY(lifecycle);
  std::thread thread GUARDED_BY(lifecycle);      // not joinable when the URL was refused
  std::future<void> done GUARDED_BY(lifecycle);  // ready when the thread's run() returned
};

Client::Client(ZELTO_Inst inst, ClientOptions options)
    : m_impl(std::make_unique<Impl>(inst, std::move(options))) {}

Client::~Client() { Stop(); }

void Client::Start() {
  Impl& d = *m_impl;
  drivora::MutexLock lifecycle(d.lifecycle);
  if (d.phase != Impl::Phase::kIdle) return;
  d.phase = Impl::Phase::kStarted;
  const std::string& text = d.mirror.options().url;
  std::string why;
  std::optional<net::WsUrl> url = net::ParseServerUrl(text, &why);
  if (!url) return d.mirror.RefuseStart("bad server URL \"" + text + "\": " + why);

  net::Mirror* mirror = &d.mirror;
  d.subscription =
      Subscribe(mirror->instance(), [mirror](const std::vector<Change>& batch) { mirror->OnBatch(batch); });
  d.work.emplace(d.ioc.get_executor());
  mirror->Begin(std::move(*url));
  auto promise = std::make_shared<std::promise<void>>();
  d.done = promise->get_future();
  d.thread = std::thread([ioc = &d.ioc, promise] {
    ioc->run();
    promise->set_value();
  });
}

void Client::Stop() {
  Impl& d = *m_impl;
  drivora::MutexLock lifecycle(d.lifecycle);
  if (d.phase == Impl::Phase::kStopped) return;
  const bool started = d.phase == Impl::Phase::kStarted;
  d.phase = Impl::Phase::kStopped;
  d.mirror.BeginStop();
  if (!started) return;
  if (d.subscription != 0) Unsubscribe(d.mirror.instance(), d.subscription);
  if (!d.thread.joinable()) return;
  d.mirror.PostShutdown();
  d.work.reset();
  if (d.done.wait_for(kStopGrace) != std::future_status::ready) d.ioc.stop();
  d.thread.join();
}

bool Client::WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh) {
  return m_impl->mirror.WaitForSnapshot(timeout, fresh);
}

bool Client::Sync(std::chrono::milliseconds timeout) { return m_impl->mirror.Sync(timeout); }

bool Client::Write(const std::vector<RemoteWrite>& writes, std::chrono::milliseconds timeout,
                   WriteResult* result) {
  return m_impl->mirror.Write(writes, timeout, result);
}

bool Client::IsConnected() const { return m_impl->mirror.IsConnected(); }

uint64_t Client::GetSnapshotCount() const { return m_impl->mirror.GetSnapshotCount(); }

std::string Client::GetLastError() const { return m_impl->mirror.GetLastError(); }

void Client::SetErrorHandler(std::function<void(const ServerError&)> handler) {
  m_impl->mirror.SetErrorHandler(std::move(handler));
}

void Client::SetConnectionHandler(std::function<void(bool connected)> handler) {
  m_impl->mirror.SetConnectionHandler(std::move(handler));
}

}  // namespace zelto
