// analysis_sees_locks.cpp: compiled at configure time under -Wthread-safety,
// once as is (must build) and once with DRIVORA_UNGUARDED (must fail), so a
// build that claims the check proves the analysis sees through the wrappers.
#include "drivora/thread_safety.h"

namespace {

struct Counter {
  drivora::Mutex mutex;
  drivora::CondVar changed;
  int value GUARDED_BY(mutex) = 0;

  void AddLocked() REQUIRES(mutex) { ++value; }
  void Add() EXCLUDES(mutex) {
    drivora::MutexLock lock(mutex);
    AddLocked();
    lock.Unlock();
    lock.Lock();
    while (value == 0) changed.Wait(mutex);
  }
#ifdef DRIVORA_UNGUARDED
  void AddUnlocked() { ++value; }
#endif
};

}  // namespace

int main() {
  Counter c;
  c.Add();
  return 0;
}
