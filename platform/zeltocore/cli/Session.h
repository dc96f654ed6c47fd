// Session.h: zelto's connection to its server, and the main thread's wait
// for a stop signal, the connection's loss or a deadline.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zelto/client.h"
#include "zelto/zelto.h"

namespace zelto::cli {

using Clock = std::chrono::steady_clock;

// How long a write waits for the server's ack.
constexpr auto kSyncWait = std::chrono::seconds(5);

// Blocks the main thread until a stop signal (SIGINT, SIGTERM), the loss of
// the connection, Done() from another thread or a deadline. Construct it on
// the main thread; Done and Lost may be called from any thread. The signals
// must be blocked in every thread: Block() before any thread starts.
class Waiter {
 public:
  enum End { kStopped, kLost, kDone, kDeadline };

  Waiter();
  static void Block();
  void Done();
  void Lost();
  End Wait(std::optional<Clock::time_point> deadline = std::nullopt);
  // How the last Wait ended; main thread only.
  std::optional<End> LastEnd() const { return m_last; }
  void Forget() { m_last.reset(); }

 private:
  End Take(std::optional<Clock::time_point> deadline);
  static sigset_t Signals();
  const pthread_t m_main;
  std::optional<End> m_last;  // main thread only
};

// A local mirror of the server's table, once Connect succeeded.
struct Session {
  ZELTO_Inst inst = 0;
  std::unique_ptr<Client> client;
  // Set once the snapshot came: the server's errors before it (a refused
  // token) are said once, by Connect, not also as they arrive.
  std::atomic<bool> ready{false};
};

// Connects as a client named "zelto-cli" that does not reconnect, and waits
// for the snapshot. kOk, or kNoServer with the reason on stderr. The server's
// error messages are printed on stderr from the client's thread.
int Connect(Session& s, const std::string& url, const std::string& token, bool console);

// Stops the client and drops its mirror; Connect may then be called again.
void Disconnect(Session& s);

// Lets `waiter` hear of the connection's loss; false when it is lost already.
bool WatchConnection(Session& s, Waiter& waiter);

// Says on stderr that the connection was lost, and why, then `more`;
// returns kNoServer.
int ReportLost(Session& s, const std::string& more = "");

// Keeps the connection until SIGINT or SIGTERM (kOk) or until it is lost
// (kNoServer): closed, broken or, for a console, the server silent past its
// console timeout (the client's own rule; GetLastError says which).
int HoldConnection(Session& s, Waiter& waiter);

}  // namespace zelto::cli
