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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  drivora::MutexLock lock(m_mutex);
  while (m_count != 0)
    if (!m_reachedZero.WaitUntil(m_mutex, deadline)) return m_count == 0;
  return true;
}

size_t WaitableCount::Count() const {
  drivora::MutexLock lock(m_mutex);
  return m_count;
}

}  // namespace zelto::net
