// Tests of a network thread's read turns: the per-client and per-turn
// bounds, waiting clients resumed oldest first ahead of newcomers, a turn
// asked for while any waits, and none resumed after Clear.
#include "net/ReadTurns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nettest {
namespace {

using zelto::net::ReadTurns;

// A network thread's loop reduced to what the turns see: the turns it was
// asked to run, and the order in which waiting readers resumed.
struct Loop {
  explicit Loop(size_t sessionReads, size_t turnReads)
      : turns(sessionReads, turnReads, [this](ReadTurns&) { ++turnsPosted; }) {}

  // Takes a read for `reader`, or waits in line under `name`.
  bool Read(ReadTurns::Reader& reader, const std::string& name) {
    if (turns.Take(reader)) return true;
    turns.Wait(reader, [this, name] { resumed.push_back(name); });
    return false;
  }
  // Runs the turn that was asked for, as the loop would.
  void RunTurn() {
    ASSERT_GT(turnsPosted, 0);
    --turnsPosted;
    turns.NextTurn();
  }

  ReadTurns turns;
  int turnsPosted = 0;
  std::vector<std::string> resumed;
};

TEST(ReadTurns, BoundsEachClientAndEachTurn) {
  struct Case {
    const char* what;
    size_t sessionReads, turnReads;
    int clients, readsEach;  // asked in rounds, client after client
    int wantRead;            // reads granted in the first turn
  };
  const Case cases[] = {
      {"one client, its own bound", 4, 16, 1, 10, 4},
      {"many clients, the turn's bound", 4, 6, 3, 4, 6},
      {"both loose", 8, 100, 3, 5, 15},
  };
  for (const Case& c : cases) {
    Loop loop(c.sessionReads, c.turnReads);
    std::vector<ReadTurns::Reader> readers(static_cast<size_t>(c.clients));
    int read = 0;
    for (int i = 0; i < c.readsEach; ++i) {
      for (auto& reader : readers)
        if (loop.turns.Take(reader)) ++read;
    }
    EXPECT_EQ(read, c.wantRead) << c.what;
  }
}

TEST(ReadTurns, WaitingClientsResumeOldestFirstAheadOfNewcomers) {
  Loop loop(1, 2);
  ReadTurns::Reader a, b, c, d, e;
  EXPECT_TRUE(loop.Read(a, "a"));
  EXPECT_TRUE(loop.Read(b, "b"));
  EXPECT_FALSE(loop.Read(c, "c"));  // the turn's reads are used up
  EXPECT_FALSE(loop.Read(d, "d"));
  EXPECT_FALSE(loop.Read(e, "e"));
  EXPECT_EQ(loop.turnsPosted, 1) << "one turn asked for, however many wait";

  loop.RunTurn();
  EXPECT_EQ(loop.resumed, (std::vector<std::string>{"c", "d"}));
  // Each resume was that turn's read: the turn is full, and e still waits,
  // so a newcomer queues behind it rather than taking its place.
  ReadTurns::Reader f;
  EXPECT_FALSE(loop.Read(f, "f"));
  EXPECT_FALSE(loop.turns.Take(c)) << "c already read in this turn";
  EXPECT_EQ(loop.turnsPosted, 1) << "the next turn was asked for while e waited";

  loop.RunTurn();
  EXPECT_EQ(loop.resumed, (std::vector<std::string>{"c", "d", "e", "f"}));
  EXPECT_EQ(loop.turnsPosted, 0) << "no turn asked for once none waits";
  EXPECT_EQ(loop.turns.WaitingForTest(), 0u);
}

TEST(ReadTurns, AClientReadsAgainInTheNextTurn) {
  Loop loop(2, 16);
  ReadTurns::Reader a, other;
  EXPECT_TRUE(loop.Read(a, "a"));
  EXPECT_TRUE(loop.Read(a, "a"));
  EXPECT_FALSE(loop.Read(a, "a"));
  // Others are not held to a's bound, but go behind a while it waits.
  EXPECT_FALSE(loop.turns.Take(other));
  loop.RunTurn();
  EXPECT_EQ(loop.resumed, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(loop.turns.Take(a)) << "a's resume was one read of the new turn, its bound is 2";
  EXPECT_FALSE(loop.turns.Take(a));
  EXPECT_TRUE(loop.turns.Take(other));
}

TEST(ReadTurns, ClearDropsTheWaitingWithoutResumingThem) {
  Loop loop(1, 1);
  ReadTurns::Reader a, b;
  EXPECT_TRUE(loop.Read(a, "a"));
  EXPECT_FALSE(loop.Read(b, "b"));
  loop.turns.Clear();
  EXPECT_EQ(loop.turns.WaitingForTest(), 0u);
  loop.RunTurn();
  EXPECT_TRUE(loop.resumed.empty());
}

}  // namespace
}  // namespace nettest
