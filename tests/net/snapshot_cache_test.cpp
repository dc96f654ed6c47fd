// Tests of the snapshot cache: one encoding per table version.
#include "net/SnapshotCache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"

namespace nettest {
namespace {

using zelto::Value;

// Malformed JSON or a missing member throws and fails the test, while a wrong type is recorded and
// the count still returned.
size_t EntryCount(const std::string& frame) {
  auto j = nlohmann::json::parse(frame);
  EXPECT_EQ(j.at("type"), "snapshot");
  return j.at("entries").size();
}

class SnapshotCacheTest : public NetFixture {};

TEST_F(SnapshotCacheTest, TheFrameIsSharedUntilTheTableChanges) {
  ZELTO_Inst inst = NewInstance();
  zelto::net::SnapshotCache cache(inst);
  auto empty = cache.Current();
  ASSERT_TRUE(empty);
  EXPECT_EQ(EntryCount(*empty), 0u);

  Put(inst, "/a", Value::MakeDouble(1));
  auto first = cache.Current();
  // This compares what Current returned, not the JSON text, so it shows a new frame rather than an
  // edited one.
  EXPECT_NE(first, empty);
  EXPECT_EQ(EntryCount(*first), 1u);
  EXPECT_EQ(cache.Current(), first) << "no change since: the same frame";

  // Entries are counted by key, not by write: three writes to two keys give 2.
  Put(inst, "/a", Value::MakeDouble(1));  // the same value, stored again
  Put(inst, "/b", Value::MakeDouble(2));
  auto second = cache.Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(EntryCount(*second), 2u);
  EXPECT_EQ(EntryCount(*first), 1u) << "a frame handed out never changes";
}

}  // namespace
}  // namespace nettest
