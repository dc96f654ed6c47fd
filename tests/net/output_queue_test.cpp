// Tests of a session's output queue: one frame in flight, the waiting bytes
// and their bound, the merging of updates while behind, the pending set's
// frame, and the write-stall clock.
#include "net/OutputQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/UpdateFrames.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;
using zelto::Change;
using zelto::Value;
using zelto::net::OutputQueue;
using Added = OutputQueue::Added;
using Progress = OutputQueue::Progress;

// Merges that carry this peer id come out of the pending set marked as own, the "+" in the
// expected entries; the other merges use 1 or 3.
constexpr zelto::PeerId kOwnPeer = 7;

// The bounds are kept small so that frames of some tens of bytes cross them: past 100 waiting
// bytes an update is merged, past 300 the queue overflows.
zelto::ServerLimits Limits(int stallMs = 800) {
  zelto::ServerLimits limits;
  limits.coalesceBytes = 100;
  limits.maxQueuedBytes = 300;
  limits.writeStallTimeoutMs = stallMs;
  return limits;
}

std::shared_ptr<const std::string> Frame(size_t bytes, char fill = 'f') {
  return std::make_shared<const std::string>(std::string(bytes, fill));
}

// Ends the write in flight and starts the next; the next frame's body, or
// nothing when none waits.
std::optional<std::string> FinishWrite(OutputQueue& out, bool flushPending = true) {
  // The order matters: the write must be marked ended before its frame is popped, and StartWrite
  // may follow only when PopWritten reports a next frame. With flushPending, that pop may also
  // turn the pending set into a frame.
  out.WriteEnded();
  if (!out.PopWritten(flushPending)) return std::nullopt;
  // Only the body is returned, so a test of a replaced head has to call StartWrite itself.
  return std::string(out.StartWrite().body);
}

TEST(OutputQueue, OneFrameIsInFlightAndTheOthersWaitInOrder) {
  OutputQueue out(kOwnPeer, Limits());
  EXPECT_TRUE(out.Idle());
  EXPECT_EQ(out.Add(Frame(10, 'a')), Added::kWriteNow);
  EXPECT_EQ(out.StartWrite().body, std::string(10, 'a'));
  EXPECT_EQ(out.Add(Frame(50, 'b')), Added::kWaiting);
  EXPECT_EQ(out.Add(Frame(60, 'c')), Added::kWaiting);
  EXPECT_EQ(out.waitingBytes(), 110u) << "the frame in flight is not waiting";

  // A frame leaves the waiting count when its own write starts: 110 - 50 = 60.
  EXPECT_EQ(FinishWrite(out), std::string(50, 'b'));
  EXPECT_EQ(out.waitingBytes(), 60u);
  EXPECT_EQ(FinishWrite(out), std::string(60, 'c'));
  EXPECT_EQ(FinishWrite(out), std::nullopt);
  EXPECT_TRUE(out.Idle());
}

TEST(OutputQueue, WaitingPastMaxQueuedBytesIsAnOverflow) {
  OutputQueue out(kOwnPeer, Limits());
  ASSERT_EQ(out.Add(Frame(500)), Added::kWriteNow) << "the frame in flight counts for nothing";
  out.StartWrite();
  // The bound is inclusive: 200 + 100 = 300 still waits, and one byte more makes 301 and
  // overflows.
  EXPECT_EQ(out.Add(Frame(200)), Added::kWaiting);
  EXPECT_EQ(out.Add(Frame(100)), Added::kWaiting);
  EXPECT_EQ(out.Add(Frame(1)), Added::kOverflow);
}

TEST(OutputQueue, AnUpdateIsMergedOnceTheSessionIsBehind) {
  struct Case {
    const char* name;
    bool writing;
    size_t waitingFrames;  // of 10 bytes each
    bool pending;
    size_t frameBytes;
    bool merged;
  };
  // With coalesceBytes at 100, 0 + 100 fits and 0 + 101 does not. A frame already waiting forces a
  // merge whatever the sizes, as 10 + 1 is far below the bound. An idle queue takes even 1000
  // bytes, unless entries are pending.
  const Case cases[] = {
      {"idle", false, 0, false, 1000, false},
      {"writing, nothing waits, room below coalesceBytes", true, 0, false, 100, false},
      {"writing, it would pass coalesceBytes", true, 0, false, 101, true},
      {"a frame waits already", true, 1, false, 1, true},
      {"entries are pending: no older value may overtake them", false, 0, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue out(kOwnPeer, Limits());
    if (c.writing) {
      // This frame has to be in flight first, or the ones added below would not count as waiting.
      out.Add(Frame(10));
      out.StartWrite();
      for (size_t i = 0; i < c.waitingFrames; ++i) out.Add(Frame(10));
    }
    if (c.pending) out.Merge(Double("/a", 1, 1));
    EXPECT_EQ(out.MustMerge(c.frameBytes), c.merged);
  }
}

TEST(OutputQueue, ThePendingSetHoldsEachKeysLatestValueInFirstChangedOrder) {
  OutputQueue out(kOwnPeer, Limits());
  // A later merge replaces the value and the own mark but keeps the key's place. /a goes from 1 to
  // 3 and gains the mark, /b goes from 2 to 4 and loses it, and /a stays ahead of /b.
  out.Merge(Double("/a", 1, 3));
  out.Merge(Double("/b", 2, kOwnPeer));
  out.Merge(Double("/a", 3, kOwnPeer));
  out.Merge(Change{"/c", nullptr, 3});  // no value: nothing to send
  out.Merge(Double("/b", 4, 3));
  ASSERT_TRUE(out.HasPending());
  EXPECT_EQ(Entries(*out.TakePending()), (std::vector<std::string>{"/a=3+", "/b=4"}));
  EXPECT_FALSE(out.HasPending());

  out.Merge(Double("/a", 5, 3));
  out.ClearPending();
  EXPECT_FALSE(out.HasPending());
  // A different key shows that clearing left nothing of /a behind to come out with the next set.
  out.Merge(Double("/d", 6, 3));
  EXPECT_EQ(Entries(*out.TakePending()), (std::vector<std::string>{"/d=6"}));
}

TEST(OutputQueue, PendingEntriesFollowTheWrittenFramesWhileFewBytesWait) {
  OutputQueue out(kOwnPeer, Limits());
  out.Add(Frame(10));
  out.StartWrite();
  // 150 + 120 = 270 bytes wait, under the overflow bound of 300 but over the 100 that holds
  // pending entries back.
  out.Add(Frame(150));
  out.Add(Frame(120));
  out.Merge(Double("/a", 1, 3));

  EXPECT_EQ(FinishWrite(out), std::string(150, 'f'));
  EXPECT_TRUE(out.HasPending()) << "120 bytes still wait, past coalesceBytes";
  EXPECT_EQ(FinishWrite(out), std::string(120, 'f'));
  EXPECT_FALSE(out.HasPending()) << "taken behind the last frame";
  auto update = FinishWrite(out);
  ASSERT_TRUE(update);
  EXPECT_EQ(Entries(*update), (std::vector<std::string>{"/a=1"}));

  out.Merge(Double("/b", 2, 3));
  EXPECT_EQ(FinishWrite(out, /*flushPending=*/false), std::nullopt) << "not while the session is not open";
  EXPECT_TRUE(out.HasPending());
}

TEST(OutputQueue, AReplacedHeadGoesOutWithTheNextFrameOnly) {
  OutputQueue out(kOwnPeer, Limits());
  // The text stands in for the first 3 bytes of the next frame, so "abcdef" goes out as "HEAD:"
  // and then "def". The frame itself is const and stays unchanged.
  out.ReplaceHeadOfNext("HEAD:", 3);
  out.Add(std::make_shared<const std::string>("abcdef"));
  auto first = out.StartWrite();
  EXPECT_EQ(std::string(first.head) + std::string(first.body), "HEAD:def");
  out.Add(std::make_shared<const std::string>("ghi"));
  out.WriteEnded();
  ASSERT_TRUE(out.PopWritten(true));
  auto second = out.StartWrite();
  EXPECT_TRUE(second.head.empty());
  EXPECT_EQ(second.body, "ghi");
}

TEST(OutputQueue, DroppingTheUnsentKeepsTheFrameInFlight) {
  OutputQueue out(kOwnPeer, Limits());
  out.Add(Frame(10, 'a'));
  auto pieces = out.StartWrite();
  out.Add(Frame(20));
  out.Add(Frame(30));
  out.DropUnsent();
  EXPECT_EQ(out.waitingBytes(), 0u);
  EXPECT_EQ(pieces.body, std::string(10, 'a')) << "still alive for its write";
  EXPECT_EQ(FinishWrite(out), std::nullopt);
  EXPECT_TRUE(out.Idle());
}

// Time here is simulated: the tests pass their own time points to the queue, so nothing sleeps and
// the check counts are exact.
class StallClockTest : public ::testing::Test {
 protected:
  // A queue with a write in flight and its watch started at t0, the peer
  // having acknowledged 1000 bytes.
  void SetUp() override {
    out.Add(Frame(10));
    out.StartWrite();
    ASSERT_TRUE(out.WatchWanted());
    out.StartWatch(1000, t0);
    ASSERT_FALSE(out.WatchWanted());
  }
  // Checks once per interval, `checks` times, with `acked`; returns which
  // check (from 1) found a stall, or 0 when none did.
  int ChecksUntilStalled(int checks, std::optional<uint64_t> acked) {
    for (int i = 1; i <= checks; ++i) {
      // The clock is not reset between calls, so successive calls in a test continue one timeline.
      now += out.CheckInterval();
      if (out.CheckWrites(acked, now) == Progress::kStalled) return i;
    }
    return 0;
  }

  OutputQueue out{kOwnPeer, Limits(800)};  // a check each 100 ms
  const std::chrono::steady_clock::time_point t0{};
  // Declared after t0 because members are initialized in declaration order and this one copies it.
  std::chrono::steady_clock::time_point now = t0;
};

TEST_F(StallClockTest, NoProgressForTheTimeoutIsAStall) {
  EXPECT_EQ(out.CheckInterval(), 100ms);
  // Eight checks of 100 ms reach the 800 ms timeout; 20 is only a ceiling that ends the loop.
  EXPECT_EQ(ChecksUntilStalled(20, 1000), 8);
  EXPECT_TRUE(out.WatchWanted()) << "the watch stopped; the next write may start one";
}

TEST_F(StallClockTest, AcknowledgedBytesOrAWriteStartedAreProgress) {
  // Seven checks make 700 ms, one short of the timeout, so the next check would stall if the count
  // stayed at 1000.
  EXPECT_EQ(ChecksUntilStalled(7, 1000), 0);
  EXPECT_EQ(ChecksUntilStalled(1, 1001), 0) << "the peer took a byte: the clock starts again";
  EXPECT_EQ(ChecksUntilStalled(7, 1001), 0);
  out.WriteEnded();
  ASSERT_FALSE(out.PopWritten(true));
  out.Add(Frame(10));
  out.StartWrite();  // a write completed and another began: the next check starts again
  // The first of these checks sees the new write and restarts the clock, the other seven add 700
  // ms, and the check after them reaches 800.
  EXPECT_EQ(ChecksUntilStalled(8, 1001), 0);
  EXPECT_EQ(ChecksUntilStalled(1, 1001), 1);
}

TEST_F(StallClockTest, WithoutAcknowledgedBytesOnlyWritesCount) {
  // The watch began with a count of 1000, and losing that count is not progress: the stall still
  // comes at the eighth check.
  EXPECT_EQ(ChecksUntilStalled(20, std::nullopt), 8);
}

TEST_F(StallClockTest, ALateCheckCountsTwoIntervalsAtMost) {
  now += 10s;  // the server itself did not run
  // The 10 s gap counts as two intervals, 200 ms, which leaves 600 ms or six more checks before
  // the stall.
  EXPECT_EQ(out.CheckWrites(1000, now), Progress::kTaking);
  EXPECT_EQ(ChecksUntilStalled(20, 1000), 6);
}

TEST(OutputQueue, TheStallCheckIntervalIsAnEighthOfTheTimeoutWithinBounds) {
  // 800 / 8 = 100 lies within the bounds, 40 / 8 = 5 is raised to 10, and 80000 / 8 = 10000 is cut
  // to 1000.
  const std::pair<int, std::chrono::milliseconds> cases[] = {{800, 100ms}, {40, 10ms}, {80000, 1000ms}};
  for (const auto& [stallMs, interval] : cases)
    EXPECT_EQ(OutputQueue(kOwnPeer, Limits(stallMs)).CheckInterval(), interval);
  // A timeout of 0 turns the watch off, even with a write in flight.
  OutputQueue unwatched(kOwnPeer, Limits(0));
  unwatched.Add(Frame(1));
  unwatched.StartWrite();
  EXPECT_FALSE(unwatched.WatchWanted()) << "no stall limit, no watch";
}

}  // namespace
}  // namespace nettest
