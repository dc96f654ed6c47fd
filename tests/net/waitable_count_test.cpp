// Tests of the waitable count that the feed's rounds and the dispatcher's
// holds are counted with.
#include "net/WaitableCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nettest {
namespace {

using namespace std::chrono_literals;
using zelto::net::WaitableCount;

TEST(WaitableCount, AWaitAtZeroReturnsAtOnceAndOneAboveItTimesOut) {
  WaitableCount count;
  EXPECT_TRUE(count.WaitUntilZero(0ms));
  count.Increment();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(count.WaitUntilZero(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(WaitableCount, AWaitEndsWhenAnotherThreadBringsItToZero) {
  WaitableCount count;
  count.Increment();
  count.Increment();
  std::thread other([&] {
    count.Decrement();
    count.Decrement();
  });
  EXPECT_TRUE(count.WaitUntilZero(10s));
  other.join();
  EXPECT_EQ(count.Count(), 0u);
}

TEST(WaitableCount, ADecrementAtZeroDoesNotWrap) {
  WaitableCount count;
  count.Decrement();
  EXPECT_EQ(count.Count(), 0u);
  count.Increment();
  EXPECT_EQ(count.Count(), 1u);
  EXPECT_FALSE(count.WaitUntilZero(0ms));
}

// EndWaits ends a wait under way, however long it would have lasted, and
// leaves a later one to wait as usual.
TEST(WaitableCount, EndWaitsEndsTheWaitUnderWayOnly) {
  WaitableCount count;
  count.Increment();
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread waiter([&] {
    result = count.WaitUntilZero(60s);
    returned = true;
  });
  // The waiter may not be waiting yet when EndWaits first runs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    count.EndWaits();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(result) << "the count is still above zero";
  EXPECT_FALSE(count.WaitUntilZero(0ms));
  count.Decrement();
  EXPECT_TRUE(count.WaitUntilZero(0ms));
}

}  // namespace
}  // namespace nettest
