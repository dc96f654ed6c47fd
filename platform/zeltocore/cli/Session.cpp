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

#include "ExitStatus.h"
#include "Output.h"
#include "Text.h"
#include "drivora/thread_safety.h"

namespace zelto::cli {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);

}  // namespace

Waiter::Waiter() : m_main(pthread_self()) {}

void Waiter::Block() {
  sigset_t signals = Signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void Waiter::Done() { pthread_kill(m_main, SIGUSR2); }

void Waiter::Lost() { pthread_kill(m_main, SIGUSR1); }

Waiter::End Waiter::Wait(std::optional<Clock::time_point> deadline) {
  const sigset_t signals = Signals();
  for (;;) {
    int sig = 0;
    if (!deadline) {
      if (sigwait(&signals, &sig) != 0) continue;
    } else {
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&signals, nullptr, &wait);
      if (sig < 0) {
        if (errno == EAGAIN) return kDeadline;
        continue;  // EINTR
      }
    }
    if (sig == SIGUSR1) return kLost;
    if (sig == SIGUSR2) return kDone;
    return kStopped;
  }
}

sigset_t Waiter::Signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  return signals;
}

int Connect(Session& s, const std::string& url, const std::string& token, bool console) {
  s.inst = CreateInstance();
  ClientOptions options;
  options.url = url;
  options.token = token;
  options.name = "zelto-cli";
  options.reconnect = false;
  options.console = console;
  s.client = std::make_unique<Client>(s.inst, options);
  s.client->SetErrorHandler([](const ServerError& e) {
    drivora::MutexLock lock(g_outMutex);
    std::fprintf(stderr, "zelto: server error %s%s%s: %s\n", Printable(e.code).c_str(),
                 e.key.empty() ? "" : " for ", Printable(e.key).c_str(), Printable(e.message).c_str());
  });
  s.client->Start();
  if (!s.client->WaitForSnapshot(kConnectWait)) {
    std::string why = s.client->GetLastError();
    std::fprintf(stderr, "zelto: cannot connect to %s: %s\n", Printable(url).c_str(),
                 why.empty() ? "timed out" : Printable(why).c_str());
    return kNoServer;
  }
  return kOk;
}

bool WatchConnection(Session& s, Waiter& waiter) {
  s.client->SetConnectionHandler([&waiter](bool connected) {
    if (!connected) waiter.Lost();
  });
  return s.client->IsConnected();
}

int ReportLost(Session& s) {
  std::string why = s.client->GetLastError();
  drivora::MutexLock lock(g_outMutex);
  std::fprintf(stderr, "zelto: connection lost%s%s\n", why.empty() ? "" : ": ", Printable(why).c_str());
  return kNoServer;
}

int HoldConnection(Session& s, Waiter& waiter) {
  if (!WatchConnection(s, waiter)) return ReportLost(s);
  return waiter.Wait() == Waiter::kLost ? ReportLost(s) : kOk;
}

}  // namespace zelto::cli
