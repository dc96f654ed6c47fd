// thread_safety.h: lock annotations that clang's -Wthread-safety checks, and
// the mutex, scoped lock and condition variable that carry them.
//
// The standard library's std::mutex carries no annotations, so the analysis
// sees a lock only when it is taken through Mutex and MutexLock below. Under
// any other compiler the macros are empty and the types are thin wrappers
// over std::mutex and std::condition_variable.
//
// Use:
//   Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex) = 0;
//   void BumpLocked() REQUIRES(m_mutex);   // the caller holds m_mutex
//   void Notify() EXCLUDES(m_mutex);       // calls out: must not hold it
//   { MutexLock lock(m_mutex); ++m_count; }
//   while (!m_ready) m_cv.Wait(m_mutex);   // a loop, not a predicate:
//     the analysis checks the condition as code under the lock, which it
//     cannot do for a lambda run inside the wait.
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; every use
// says why next to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DRIVORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRIVORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DRIVORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DRIVORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DRIVORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DRIVORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DRIVORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DRIVORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DRIVORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DRIVORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRIVORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DRIVORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DRIVORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DRIVORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DRIVORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DRIVORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace drivora {

// A std::mutex the analysis can see. Constant-initialized, so a Mutex at
// namespace scope may be locked from any static constructor.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_mutex;
};

// Holds a Mutex for its scope. Unlock and Lock let a caller step out of the
// lock for a call (a callback, a join) and back in; the destructor releases
// it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~MutexLock() RELEASE() {
    if (m_locked) m_mutex.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    m_mutex.Unlock();
    m_locked = false;
  }
  void Lock() ACQUIRE() {
    m_mutex.Lock();
    m_locked = true;
  }

 private:
  Mutex& m_mutex;
  bool m_locked = true;
};

// A std::condition_variable waited on with a Mutex held. A wait may return
// without a notification, as any condition variable's does: wait in a loop
// on the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const std::cv_status status = m_cv.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { m_cv.notify_one(); }
  void NotifyAll() noexcept { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace drivora
