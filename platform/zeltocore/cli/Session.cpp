// Session.cpp: connecting to the server, and waiting on signals.
//
// Waits take signals with sigwait/sigtimedwait on the main thread: the
// client's threads reach it through SIGUSR1 (lost) and SIGUSR2 (done), so a
// wait needs no lock or condition shared with them.
#include "Session.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "Errors.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Text.h"
#include "drivora/thread_safety.h"

namespace zelto::cli {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);

}  // namespace

Waiter::Waiter() : m_main(pthread_self()) {}

// New threads inherit the mask. In a thread that left these signals unblocked, one could be
// delivered with its default action and end the process, not wait for sigwait.
void Waiter::Block() {
  sigset_t signals = Signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// The signal stays pending if the main thread is not waiting, so the next Wait returns at once.
// Several before that Wait merge into one.
void Waiter::Done() { pthread_kill(m_main, SIGUSR2); }

void Waiter::Lost() { pthread_kill(m_main, SIGUSR1); }

Waiter::End Waiter::Wait(std::optional<Clock::time_point> deadline) {
  m_last = Take(deadline);
  return *m_last;
}

Waiter::End Waiter::Take(std::optional<Clock::time_point> deadline) {
  const sigset_t signals = Signals();
  for (;;) {
    int sig = 0;
    if (!deadline) {
      if (sigwait(&signals, &sig) != 0) continue;
    } else {
      // Computed anew in each round, so an interrupted wait does not start over at full length. A
      // past deadline gives zero, which makes sigtimedwait only check for pending signals.
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Split because tv_nsec must stay below one second: 1500000000 ns becomes 1 s and 500000000
      // ns.
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&signals, nullptr, &wait);
      if (sig < 0) {
        if (errno == EAGAIN) return kDeadline;
        continue;  // EINTR
      }
    }
    if (sig == SIGUSR1) return kLost;
    if (sig == SIGUSR2) return kDone;
    // What remains is SIGINT or SIGTERM.
    return kStopped;
  }
}

sigset_t Waiter::Signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  return signals;
}

// On failure the client and instance stay in `s`, so Disconnect is needed before another try.
int Connect(Session& s, const std::string& url, const std::string& token, bool console) {
  s.inst = CreateInstance();
  s.ready = false;
  ClientOptions options;
  options.url = url;
  options.token = token;
  options.name = "zelto-cli";
  options.reconnect = false;
  options.console = console;
  s.client = std::make_unique<Client>(s.inst, options);
  // Set before Start, so no error can arrive without a handler. It refers to s.ready from the
  // client's thread, so `s` must outlive the client.
  s.client->SetErrorHandler([&ready = s.ready](const ServerError& e) {
    if (!ready) return;
    drivora::MutexLock lock(g_outMutex);
    PrintError(error::kServer,
               "server error " + Printable(e.code) + (e.key.empty() ? "" : " for " + Printable(e.key)) +
                   ": " + Printable(e.message),
               {{"code", e.code}, {"key", e.key}});
  });
  s.client->Start();
  if (!s.client->WaitForSnapshot(kConnectWait)) {
    const std::string why = s.client->GetLastError();
    // The client's reason names the address itself when it is about it.
    const std::string lead = "cannot connect to " + Printable(url) + ": ";
    std::string message;
    // An empty reason means the wait ran out with no error from the client.
    if (why.empty())
      message = lead + "timed out";
    else if (why.rfind("cannot ", 0) == 0)
      message = Printable(why);
    else
      message = lead + Printable(why);
    // The reason is plain text, so a refused token is recognised by the code within it.
    const bool token = why.find(code::kUnauthorized) != std::string::npos;
    ReportError(token ? error::kUnauthorized : error::kCannotConnect, message, {{"server", url}});
    return kNoServer;
  }
  s.ready = true;
  return kOk;
}

// The client stops before the instance it works on is destroyed. The checks let it run on a
// session that never connected, or twice.
void Disconnect(Session& s) {
  if (s.client) s.client->Stop();
  s.client.reset();
  if (s.inst != 0) DestroyInstance(s.inst);
  s.inst = 0;
}

// The handler is set before the state is read: a loss in between shows in IsConnected, and a later
// one reaches the waiter.
bool WatchConnection(Session& s, Waiter& waiter) {
  s.client->SetConnectionHandler([&waiter](bool connected) {
    if (!connected) waiter.Lost();
  });
  return s.client->IsConnected();
}

int ReportLost(Session& s, const std::string& more) {
  // The client's reason may already begin with these words; they are removed so that the message
  // says them once.
  const std::string why = WithoutPrefix(s.client->GetLastError(), "connection lost: ");
  ReportError(error::kLost, "connection lost" + (why.empty() ? "" : ": " + Printable(why)) + more);
  return kNoServer;
}

int HoldConnection(Session& s, Waiter& waiter) {
  if (!WatchConnection(s, waiter)) return ReportLost(s);
  return waiter.Wait() == Waiter::kLost ? ReportLost(s) : kOk;
}

}  // namespace zelto::cli
