// Tests of a session's update inbox: one drain asked for per batch of
// rounds, rounds taken in order, and none left without a drain due.
#include "net/UpdateInbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nettest {
namespace {

using namespace std::chrono_literals;
using zelto::net::UpdateInbox;

UpdateInbox::Round RoundOf(const std::string& frame) {
  return UpdateInbox::Round{std::make_shared<const std::vector<zelto::Change>>(),
                            std::make_shared<const std::string>(frame)};
}

TEST(UpdateInbox, OnlyTheFirstRoundSinceTheLastDrainAsksForOne) {
  UpdateInbox inbox;
  EXPECT_TRUE(inbox.Put(RoundOf("1")));
  EXPECT_FALSE(inbox.Put(RoundOf("2")));
  EXPECT_FALSE(inbox.Put(RoundOf("3")));
  auto rounds = inbox.TakeAll();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(*rounds[0].frame + *rounds[1].frame + *rounds[2].frame, "123");
  EXPECT_TRUE(inbox.TakeAll().empty());
  EXPECT_TRUE(inbox.Put(RoundOf("4")));
}

TEST(UpdateInbox, EveryRoundReachesADrainWhilePutsAndDrainsRace) {
  constexpr int kRounds = 20000;
  UpdateInbox inbox;
  std::mutex mutex;
  std::condition_variable posted;
  int drainsPosted = 0;  // guarded by mutex

  std::thread publisher([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!inbox.Put(RoundOf(std::to_string(i)))) continue;
      {
        std::lock_guard lock(mutex);
        ++drainsPosted;
      }
      posted.notify_one();
    }
  });
  int taken = 0, drainsRun = 0, next = 0;
  bool inOrder = true;
  while (taken < kRounds) {
    {
      std::unique_lock lock(mutex);
      // A round held with no drain posted for it would time out here.
      ASSERT_TRUE(posted.wait_for(lock, 10s, [&] { return drainsPosted > drainsRun; })) << taken;
    }
    ++drainsRun;
    for (const auto& r : inbox.TakeAll()) {
      inOrder = inOrder && *r.frame == std::to_string(next++);
      ++taken;
    }
  }
  publisher.join();
  EXPECT_EQ(taken, kRounds);
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace nettest
