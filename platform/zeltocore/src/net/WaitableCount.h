// WaitableCount.h: a count of things handed out and not yet given back, and
// a bounded wait for it to reach zero.
//
// The server counts with it the feed rounds the network threads have not
// taken yet (the publisher waits for them) and the sessions the instance's
// dispatcher holds (Server::Stop waits for them).
//
// Threads: every call is thread-safe; waiters are woken after m_mutex is
// released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "drivora/thread_safety.h"

namespace zelto::net {

class WaitableCount {
 public:
  WaitableCount() = default;
  WaitableCount(const WaitableCount&) = delete;
  WaitableCount& operator=(const WaitableCount&) = delete;

  void Increment() EXCLUDES(m_mutex);
  // Wakes the waiters when the count reaches zero. A decrement at zero is
  // ignored rather than wrapping round.
  void Decrement() EXCLUDES(m_mutex);
  // Returns once the count is zero (true) or `timeout` has passed with it
  // above zero (false).
  bool WaitUntilZero(std::chrono::milliseconds timeout) EXCLUDES(m_mutex);
  // Ends the waits under way now (they return false); later ones wait as
  // usual.
  void EndWaits() EXCLUDES(m_mutex);
  size_t Count() const EXCLUDES(m_mutex);

 private:
  mutable drivora::Mutex m_mutex;
  drivora::CondVar m_reachedZero;
  size_t m_count GUARDED_BY(m_mutex) = 0;
  uint64_t m_endedWaits GUARDED_BY(m_mutex) = 0;  // EndWaits calls so far
};

}  // namespace zelto::net
