// Tests of the fan-out of feed rounds: one frame per round for the sessions
// that wrote none of it, own marks for those that did, the feed's sleep
// while nobody receives updates, and the bounded wait for a round's taking.
#include "net/FanOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/UpdateFrames.h"

#include "net/FakeConnection.h"
#include "net/NetFixture.h"

namespace nettest {
namespace {

using zelto::Change;
using zelto::PeerId;
using zelto::Value;
using zelto::net::FanOut;
using zelto::net::LatestChanges;

// A key's place in the result is that of its last change, not its first: /a=1, /b=2, /a=3 gives
// /b=2 then /a=3, because the later write to /a moves it behind /b.
TEST(LatestChanges, KeepsTheLastChangeOfEachKeyInTheOrderOfThoseLastChanges) {
  struct Case {
    const char* name;
    std::vector<Change> batch;
    std::vector<std::string> latest;  // key=value
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one key changed twice", {Double("/a", 1), Double("/b", 2), Double("/a", 3)}, {"/b=2", "/a=3"}},
      {"a last change without a value is left out",
       {Double("/a", 1), Change{"/a", nullptr, zelto::kLocalPeer}, Double("/b", 2)},
       {"/b=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> latest;
    // The value is dereferenced unchecked, which holds only because changes without a value are
    // left out of the result. The cast to int makes the text "/b=2" rather than "/b=2.000000".
    for (const Change& change : LatestChanges(c.batch))
      latest.push_back(change.key + "=" + std::to_string(static_cast<int>(change.value->GetDouble())));
    EXPECT_EQ(latest, c.latest);
  }
}

class FanOutTest : public NetFixture {
 protected:
  // The batch is shared and const, so a test can keep its own pointer and later compare it with
  // the one a sink received.
  static std::shared_ptr<const std::vector<Change>> Round(std::vector<Change> changes) {
    return std::make_shared<const std::vector<Change>>(std::move(changes));
  }
};

TEST_F(FanOutTest, OneFrameServesEveryoneButTheWritersWhoGetTheirOwnMarks) {
  FanOut fanOut(NewInstance());
  auto writer = std::make_shared<FakeSink>(), reader1 = std::make_shared<FakeSink>(),
       reader2 = std::make_shared<FakeSink>();
  fanOut.Add(writer, 11);
  fanOut.Add(reader1, 12);
  fanOut.Add(reader2, 13);

  // The third argument is the writing peer. 11 is the id the writer was added under, so its frame
  // shows "/a=1+", with the plus as its own mark. No sink here wrote /b, so that entry is unmarked
  // for everyone.
  auto round = Round({Double("/a", 1, 11), Double("/b", 2)});
  fanOut.Publish(round);

  ASSERT_EQ(writer->Updates().size(), 1u);
  ASSERT_EQ(reader1->Updates().size(), 1u);
  ASSERT_EQ(reader2->Updates().size(), 1u);
  EXPECT_EQ(Entries(*writer->Updates()[0].frame), (std::vector<std::string>{"/a=1+", "/b=2"}));
  EXPECT_EQ(Entries(*reader1->Updates()[0].frame), (std::vector<std::string>{"/a=1", "/b=2"}));
  // This compares the frame pointers, not their contents: two equal frames encoded separately
  // would fail.
  EXPECT_EQ(reader1->Updates()[0].frame, reader2->Updates()[0].frame) << "encoded once for both";
  EXPECT_EQ(writer->Updates()[0].changes, round) << "the changes are shared, not copied";
}

TEST_F(FanOutTest, RemovedDestroyedAndStoppedSinksGetNothing) {
  FanOut fanOut(NewInstance());
  auto kept = std::make_shared<FakeSink>(), removed = std::make_shared<FakeSink>();
  auto destroyed = std::make_shared<FakeSink>();
  fanOut.Add(kept, 1);
  fanOut.Add(removed, 2);
  fanOut.Add(destroyed, 3);
  fanOut.Remove(removed.get());
  // Dropped without a Remove first, so the next publish runs after a sink went away unannounced.
  destroyed.reset();

  fanOut.Publish(Round({Double("/a", 1)}));
  EXPECT_EQ(kept->Updates().size(), 1u);
  EXPECT_TRUE(removed->Updates().empty());

  fanOut.Stop();
  auto late = std::make_shared<FakeSink>();
  // False alone does not prove a refusal, since Add also returns it when no recount is needed. The
  // empty update list and the sink count of zero below settle it.
  EXPECT_FALSE(fanOut.Add(late, 4));
  fanOut.Publish(Round({Double("/a", 2)}));
  EXPECT_EQ(kept->Updates().size(), 1u);
  EXPECT_TRUE(late->Updates().empty());
  EXPECT_EQ(fanOut.SinkCount(), 0u);
}

TEST_F(FanOutTest, TheFeedWakesWithTheFirstSinkAndAsksForARecountOnlyAfterAChange) {
  ZELTO_Inst inst = NewInstance();
  // The callback does nothing; the subscription only supplies a feed for the fan-out to put to
  // sleep and wake. The inner scope destroys the fan-out before the feed is unsubscribed.
  const uint32_t feed = zelto::Subscribe(inst, [](const std::vector<Change>&) {});
  ASSERT_NE(feed, 0u);
  {
    FanOut fanOut(inst);
    fanOut.SetFeed(feed);
    auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>();
    EXPECT_TRUE(fanOut.Add(a, 1)) << "the keys were never counted";
    EXPECT_FALSE(fanOut.Add(b, 2)) << "awake already";
    fanOut.Remove(a.get());
    fanOut.Remove(b.get());  // asleep

    EXPECT_FALSE(fanOut.Add(a, 1)) << "nothing changed while it slept";
    fanOut.Remove(a.get());
    // Written while no sink is registered, so the keys may differ from the last count and the next
    // Add has to ask for a new one.
    Put(inst, "/changed", Value::MakeDouble(1));
    EXPECT_TRUE(fanOut.Add(a, 1));
    fanOut.Remove(a.get());
  }
  zelto::Unsubscribe(inst, feed);
}

TEST_F(FanOutTest, ARoundNobodyTakesHoldsItsEndForTheRoundWaitOnly) {
  FanOut fanOut(NewInstance());
  auto sink = std::make_shared<FakeSink>();
  // A handed note with no matching taken note leaves the round outstanding, which is what makes
  // AwaitRoundTaken run to its limit.
  sink->onUpdate = [&fanOut] { fanOut.NoteRoundHanded(); };  // and never taken
  fanOut.Add(sink, 1);
  fanOut.Publish(Round({Double("/a", 1)}));  // hands it out without waiting
  EXPECT_EQ(sink->Updates().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  fanOut.AwaitRoundTaken();
  EXPECT_GE(std::chrono::steady_clock::now() - start, FanOut::kRoundWait);
  // Balances the handed note from the first round, so that the second round starts with nothing
  // outstanding.
  fanOut.NoteRoundTaken();

  // Taken as it is handed: the end of the next round does not wait.
  sink->onUpdate = nullptr;
  fanOut.Publish(Round({Double("/a", 2)}));
  fanOut.AwaitRoundTaken();
  EXPECT_EQ(sink->Updates().size(), 2u);
}

}  // namespace
}  // namespace nettest
