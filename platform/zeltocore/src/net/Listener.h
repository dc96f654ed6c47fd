// Listener.h: accepts TCP connections and hands each to a new HTTP session,
// or refuses it at once.
//
// A connection that finds no free slot (Slots::Admit) is answered 503
// and closed in the accept handler, never held; in a full pre-token pool the
// oldest connection gives way to it instead. When accept fails because the
// process is out of file descriptors, the listener gives up a spare
// descriptor it keeps open for the purpose, accepts the pending connection
// with it, answers 503, closes it and takes the spare back, so it does not
// wait with connections pending while it holds the spare. With none pending
// it waits for the next one, as an accept tried at once would fail again for
// want of a descriptor and the loop would spin. Should another
// thread take the freed descriptor first, the listener has none: it warns
// (at most once per second) and tries again every 100 ms, reopening the
// spare, while connections wait. Refusals and evictions are counted in the
// shared state and reported on stderr at most once per second, with their
// number since the last report.
//
// Threads: Open, port and Run are called before the network threads run (Run
// stores the shared state, then queues the first accept on the strand). Stop
// may be called from any thread: it dispatches to the listener's strand,
// where everything else runs, on the first network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Beast.h"
#include "net/SharedState.h"

namespace zelto::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Accepts on the first of `contexts` (none may be null); the connections
  // go to all of them in turn, each run by a thread of its own.
  explicit Listener(std::vector<asio::io_context*> contexts);
  ~Listener();

  // Opens, binds and listens. On failure returns false with the reason.
  bool Open(const tcp::endpoint& endpoint, std::string* error);
  uint16_t port() const;

  // Starts accepting; each connection gets an HttpSession sharing `state`.
  void Run(std::shared_ptr<SharedState> state);
  // Stops accepting and reports refusals not reported yet.
  void Stop();

 private:
  enum Refusal { kNoSlot, kNoDescriptor, kEvicted, kRefusalKinds };

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // Accept failed for want of descriptors: refuses the pending connection
  // through the spare descriptor, or, without one, retries shortly.
  void OnOutOfDescriptors(const beast::error_code& ec);
  // Queues an accept once a connection is pending, without trying one now.
  void WaitForConnection();
  void OpenSpare();
  void NoteRefused(Refusal kind);
  void Report();

  const std::vector<asio::io_context*> m_contexts;
  asio::io_context& m_ioc;   // the first of m_contexts: the listener's own
  size_t m_nextContext = 0;  // on the strand: where the next connection goes
  // State below is set up by Open and Run before the network threads run,
  // then used on the strand only.
  tcp::acceptor m_acceptor;
  asio::steady_timer m_retryTimer;   // waits after a failed accept
  asio::steady_timer m_reportTimer;  // runs while refusals wait to be reported
  std::shared_ptr<SharedState> m_state;
  bool m_stopped = false;
  int m_spareFd = -1;  // open on /dev/null while it is not needed
  uint64_t m_unreported[kRefusalKinds] = {};
  std::chrono::steady_clock::time_point m_lastReport;        // of the last refusal line
  bool m_reportPending = false;                              // m_reportTimer is running
  std::chrono::steady_clock::time_point m_lastSpareWarning;  // of the last "no spare" line
};

}  // namespace zelto::net
