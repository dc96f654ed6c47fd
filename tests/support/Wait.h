// Wait.h: the tests' bounded poll for a condition that no callback announces.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Calls `done` about once a millisecond until it returns true (then true) or
// `timeout` has passed (then false). `done` runs on the calling thread only;
// whatever it reads from other threads must be safe to read there (atomics,
// a mutex, or the library's own thread-safe calls).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
