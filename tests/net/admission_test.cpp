// Tests of the connection slots (the two pools, the pre-token pool's
// eviction, promotion and transfer) and of the list of open connections.
#include "net/Slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/FakeConnection.h"
#include "net/NormalizedOptions.h"
#include "net/OpenConnections.h"

namespace nettest {
namespace {

using zelto::net::Slots;
using Pool = Slots::Pool;

// The limits as a server hands them to its slots: normalized.
zelto::ServerLimits Limits(size_t main, size_t unauthenticated) {
  // Slots gets the normalized pair and not the raw arguments, which matters for an edge value such
  // as the zero in the pre-token test below.
  zelto::ServerOptions options;
  options.limits.maxConnections = main;
  options.limits.maxUnauthenticated = unauthenticated;
  return zelto::net::Normalized(options).limits;
}

std::shared_ptr<FakeConnection> NewConnection() { return std::make_shared<FakeConnection>(); }

bool Admit(Slots& slots, const std::shared_ptr<FakeConnection>& c, Pool pool, bool spoke = false,
           bool* evicted = nullptr) {
  // The local flag lets a caller leave out the pointer. It is copied out on a refusal too, so
  // whatever the caller's variable held before is overwritten.
  bool evictedOne = false;
  const bool admitted = slots.Admit(c, pool, spoke, &evictedOne);
  if (evicted) *evicted = evictedOne;
  return admitted;
}

TEST(Slots, AFullMainPoolRefusesUntilAHolderIsDestroyed) {
  Slots slots(Limits(2, 4));
  auto a = NewConnection(), b = NewConnection(), c = NewConnection();
  EXPECT_TRUE(Admit(slots, a, Pool::kMain));
  EXPECT_TRUE(Admit(slots, b, Pool::kMain));
  // Starts true, so the check below passes only if the call wrote false into it.
  bool evicted = true;
  EXPECT_FALSE(Admit(slots, c, Pool::kMain, false, &evicted));
  EXPECT_FALSE(evicted);
  EXPECT_EQ(a->evictions + b->evictions, 0);  // the main pool never evicts

  // Release names no connection, so the holder has to be destroyed before it runs. With a gone the
  // count falls from 2 to 1, and c, refused a moment ago, now fits.
  a.reset();
  slots.Release();
  EXPECT_EQ(slots.AdmittedCount(), 1u);
  EXPECT_TRUE(Admit(slots, c, Pool::kMain));
  EXPECT_EQ(slots.AdmittedCount(Pool::kMain), 2u);
  EXPECT_FALSE(Admit(slots, c, Pool::kMain)) << "a connection holds one slot at most";
}

TEST(Slots, AFullPreTokenPoolEvictsTheOldestSilentOneElseTheOldest) {
  // Each row fills a pool of two and then admits a newcomer; the flags say which of the two
  // holders had sent something by then.
  struct Case {
    const char* name;
    bool firstSpoke;      // bytes waited at its accept
    bool firstRequested;  // a whole request came since
    bool secondSpoke;
    int evicted;  // 0: the first, 1: the second
  };
  const Case cases[] = {
      {"both silent: the oldest", false, false, false, 0},
      {"the oldest spoke at its accept: the silent one", true, false, false, 1},
      {"the oldest sent its request since: the silent one", false, true, false, 1},
      {"both spoke: the oldest", true, false, true, 0},
      {"only the newer spoke: the older, silent one", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slots slots(Limits(8, 2));
    std::shared_ptr<FakeConnection> held[] = {NewConnection(), NewConnection()};
    ASSERT_TRUE(Admit(slots, held[0], Pool::kUnauthenticated, c.firstSpoke));
    ASSERT_TRUE(Admit(slots, held[1], Pool::kUnauthenticated, c.secondSpoke));
    // Marks the first connection after its admission, the other way besides the accept flag for a
    // holder to stop counting as silent.
    if (c.firstRequested) slots.NoteRequestRead(held[0].get());

    bool evicted = false;
    auto newcomer = NewConnection();
    EXPECT_TRUE(Admit(slots, newcomer, Pool::kUnauthenticated, false, &evicted));
    EXPECT_TRUE(evicted);
    // The index picks the victim and 1 minus it the survivor: with evicted 1, held[1] must have
    // been told once and held[0] not at all.
    EXPECT_EQ(held[c.evicted]->evictions, 1);
    EXPECT_EQ(held[1 - c.evicted]->evictions, 0);
    EXPECT_EQ(slots.AdmittedCount(Pool::kUnauthenticated), 2u);
    EXPECT_FALSE(slots.Promote(held[c.evicted].get())) << "an evicted connection holds no slot";

    // Its slot is counted once: given back when it is destroyed, no second time.
    held[c.evicted].reset();
    // The count is 2 already, for the survivor and the newcomer. Were the evicted slot given back
    // again here, it would read 1.
    slots.Release();
    EXPECT_EQ(slots.AdmittedCount(Pool::kUnauthenticated), 2u);
  }
}

TEST(Slots, APreTokenLimitOfZeroStillAdmitsOne) {
  // The limit of zero acts as one: a gets in, b takes its place by eviction, and the count stays
  // at 1.
  Slots slots(Limits(8, 0));
  auto a = NewConnection(), b = NewConnection();
  EXPECT_TRUE(Admit(slots, a, Pool::kUnauthenticated));
  bool evicted = false;
  EXPECT_TRUE(Admit(slots, b, Pool::kUnauthenticated, false, &evicted));
  EXPECT_TRUE(evicted);
  EXPECT_EQ(slots.AdmittedCount(Pool::kUnauthenticated), 1u);
}

TEST(Slots, PromotionTakesAMainSlotOnlyWhileOneIsFree) {
  // One main slot against four pre-token ones, so the main pool is what runs out when b asks for
  // promotion.
  Slots slots(Limits(1, 4));
  auto a = NewConnection(), b = NewConnection(), stranger = NewConnection();
  ASSERT_TRUE(Admit(slots, a, Pool::kUnauthenticated));
  ASSERT_TRUE(Admit(slots, b, Pool::kUnauthenticated));

  EXPECT_TRUE(slots.Promote(a.get()));
  EXPECT_TRUE(slots.Promote(a.get())) << "a main slot already held";
  EXPECT_FALSE(slots.Promote(b.get())) << "the main pool is full";
  EXPECT_FALSE(slots.Promote(stranger.get()));
  EXPECT_EQ(slots.AdmittedCount(Pool::kMain), 1u);
  EXPECT_EQ(slots.AdmittedCount(Pool::kUnauthenticated), 1u);

  a.reset();
  slots.Release();
  // The refused promotion left b its pre-token slot, so it can move as soon as a's main slot is
  // back. The counts go from 0 and 1 to 1 and 0.
  EXPECT_TRUE(slots.Promote(b.get()));
  EXPECT_EQ(slots.AdmittedCount(Pool::kMain), 1u);
  EXPECT_EQ(slots.AdmittedCount(Pool::kUnauthenticated), 0u);
}

TEST(Slots, ATransferredSlotComesBackWithItsNewHolder) {
  Slots slots(Limits(1, 1));
  auto http = NewConnection(), websocket = NewConnection();
  ASSERT_TRUE(Admit(slots, http, Pool::kUnauthenticated));
  // The websocket was not admitted itself; its claim to a slot comes from this call alone.
  slots.Transfer(http.get(), websocket);
  http.reset();
  slots.Release();
  EXPECT_EQ(slots.AdmittedCount(), 1u) << "the new holder keeps it";
  // The count does not tell who holds the slot. Promotion is refused to a connection without one,
  // so success here shows it is the websocket.
  EXPECT_TRUE(slots.Promote(websocket.get()));

  websocket.reset();
  slots.Release();
  EXPECT_EQ(slots.AdmittedCount(), 0u);
}

TEST(Slots, StopRefusesNewcomersAndKeepsTheSlotsHeld) {
  // Both pools have room, with one slot of eight taken, so the refusals below come from Stop and
  // not from a full pool.
  Slots slots(Limits(4, 4));
  auto a = NewConnection(), b = NewConnection();
  ASSERT_TRUE(Admit(slots, a, Pool::kMain));
  slots.Stop();
  EXPECT_FALSE(Admit(slots, b, Pool::kMain));
  EXPECT_FALSE(Admit(slots, b, Pool::kUnauthenticated));
  EXPECT_EQ(slots.AdmittedCount(), 1u);
}

TEST(Slots, RefusalsAreCounted) {
  Slots slots(Limits(1, 1));
  slots.NoteRefused();
  slots.NoteRefused();
  EXPECT_EQ(slots.RefusedCount(), 2u);
}

TEST(OpenConnections, ShutdownAllReachesEveryLiveOneAndRefusesLaterOnes) {
  zelto::net::OpenConnections open;
  auto a = NewConnection(), removed = NewConnection(), destroyed = NewConnection();
  ASSERT_TRUE(open.Add(a));
  ASSERT_TRUE(open.Add(removed));
  ASSERT_TRUE(open.Add(destroyed));
  open.Remove(removed.get());
  // Destroyed while still listed, unlike the removed one, so ShutdownAll has to pass over an entry
  // whose connection is gone.
  destroyed.reset();

  open.ShutdownAll();
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(removed->shutdowns, 0);
  auto late = NewConnection();
  EXPECT_FALSE(open.Add(late));
  // A second pass shows that the refused connection was not put on the list: its shutdown count
  // stays at 0.
  open.ShutdownAll();
  EXPECT_EQ(late->shutdowns, 0);
}

}  // namespace
}  // namespace nettest
