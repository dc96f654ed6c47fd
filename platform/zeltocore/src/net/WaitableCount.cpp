// WaitableCount.cpp: the count and its wait.
#include "net/WaitableCount.h"

namespace zelto::net {

void WaitableCount::Increment() {
  drivora::MutexLock lock(m_mutex);
  ++m_count;
}

void WaitableCount::Decrement() {
  {
    drivora::MutexLock lock(m_mutex);
    if (m_count > 0) --m_count;
    if (m_count != 0) return;
  }
  m_reachedZero.NotifyAll();
}

bool WaitableCount::WaitUntilZero(std::chrono::milliseconds timeout) {
  // Fixed once, so wakeups that leave the count above zero do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  drivora::MutexLock lock(m_mutex);
  // A wait ends when this number moves on: one that began at 3 stops once EndWaits makes it 4,
  // while one begun afterwards starts from 4 and is unaffected.
  const uint64_t ended = m_endedWaits;
  while (m_count != 0 && m_endedWaits == ended)
    if (!m_reachedZero.WaitUntil(m_mutex, deadline)) return m_count == 0;
  return m_count == 0;
}

void WaitableCount::EndWaits() {
  {
    drivora::MutexLock lock(m_mutex);
    ++m_endedWaits;
  }
  m_reachedZero.NotifyAll();
}

size_t WaitableCount::Count() const {
  drivora::MutexLock lock(m_mutex);
  return m_count;
}

}  // namespace zelto::net
