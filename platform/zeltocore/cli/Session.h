// Session.h: zelto's connection to its server, and the main thread's wait
// for a stop signal, the connection's loss or a deadline.
#pragma once

#include <pthread.h>
#include <signal.h>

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

 private:
  static sigset_t Signals();
  const pthread_t m_main;
};

// A local mirror of the server's table, once Connect succeeded.
struct Session {
  ZELTO_Inst inst = 0;
  std::unique_ptr<Client> client;
};

// Connects as a client named "zelto-cli" that does not reconnect, and waits
// for the snapshot. kOk, or kNoServer with the reason on stderr. The server's
// error messages are printed on stderr from the client's thread.
int Connect(Session& s, const std::string& url, const std::string& token, bool console);

// Lets `waiter` hear of the connection's loss; false when it is lost already.
bool WatchConnection(Session& s, Waiter& waiter);

// Says on stderr that the connection was lost, and why; returns kNoServer.
int ReportLost(Session& s);

// Keeps the connection until SIGINT or SIGTERM (kOk) or until it is lost
// (kNoServer): closed, broken or, for a console, the server silent past its
// console timeout (the client's own rule; GetLastError says which).
int HoldConnection(Session& s, Waiter& waiter);

}  // namespace zelto::cli
