// Tests of the write filter: the read-only prefixes and the table's budget
// of entries and bytes, fed by clients' writes, feed rounds and a recount.
#include "net/WriteFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/NetFixture.h"

namespace nettest {
namespace {

using zelto::RemoteWrite;
using zelto::Value;
using zelto::net::WireError;
using zelto::net::WriteFilter;

RemoteWrite StringWrite(const std::string& key, size_t bytes = 1) {
  return RemoteWrite{key, Value::MakeString(std::string(bytes, 'x'))};
}

class WriteFilterTest : public NetFixture {
 protected:
  // Filters `writes` with id 7; returns the keys let through and records the
  // errors' codes and keys.
  std::vector<std::string> Filter(WriteFilter& filter, std::vector<RemoteWrite> writes) {
    // Cleared on each call, so ErrorCodes shows only the latest batch.
    errors.clear();
    // The filter removes refused writes from the vector in place; those let through keep their
    // order and any repeated keys.
    filter.Filter(&writes, 7, &errors);
    std::vector<std::string> kept;
    for (const RemoteWrite& w : writes) kept.push_back(w.key);
    // The id given to the filter must come back in every error, so that a client can match the
    // error to its request.
    for (const WireError& e : errors) EXPECT_EQ(e.id, 7);
    return kept;
  }
  std::vector<std::string> ErrorCodes() const {
    std::vector<std::string> codes;
    for (const WireError& e : errors) codes.push_back(e.code + " " + e.key);
    return codes;
  }

  std::vector<WireError> errors;
};

TEST_F(WriteFilterTest, AReadOnlyPrefixHoldsInAnyLetterCase) {
  zelto::ServerOptions options;
  options.readOnlyPrefixes = {"", "/ostrel/"};  // an empty prefix guards nothing
  WriteFilter filter(NewInstance(), options);
  // "/ostrel" passes because it lacks the prefix's final slash: the prefix covers what is below
  // it, not the bare name.
  EXPECT_EQ(Filter(filter, {StringWrite("/ostrel/x"), StringWrite("/a"), StringWrite("/OSTREL/y"),
                            StringWrite("/Ostrel/z"), StringWrite("/ostrel"), StringWrite("/b")}),
            (std::vector<std::string>{"/a", "/ostrel", "/b"}));
  EXPECT_EQ(ErrorCodes(),
            (std::vector<std::string>{"read_only /ostrel/x", "read_only /OSTREL/y", "read_only /Ostrel/z"}));
  EXPECT_EQ(filter.KeyCount(), 3u) << "only what it lets through counts";
}

TEST_F(WriteFilterTest, AFullTableRefusesNewKeysButNotKnownOnes) {
  zelto::ServerOptions options;
  options.limits.maxTableEntries = 2;
  WriteFilter filter(NewInstance(), options);
  // The limit is applied while the batch is being read: "/a" and "/b" fill the two places, "/c"
  // would be a third key, and the second "/a" adds none. Nothing is stored in the instance here,
  // so the filter must count the keys it has just let through.
  EXPECT_EQ(Filter(filter, {StringWrite("/a"), StringWrite("/b"), StringWrite("/c"), StringWrite("/a")}),
            (std::vector<std::string>{"/a", "/b", "/a"}));
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"table_full /c"}));
}

TEST_F(WriteFilterTest, ATableAtItsByteLimitRefusesGrowthButNotShrinking) {
  zelto::ServerOptions options;
  options.limits.maxTableBytes = 200;
  WriteFilter filter(NewInstance(), options);
  EXPECT_EQ(Filter(filter, {StringWrite("/k", 100)}), (std::vector<std::string>{"/k"}));
  const size_t bytes = filter.TableBytes();
  // More than the 100 characters of the value, so the key or other cost of an entry is counted
  // too.
  EXPECT_GT(bytes, 100u);

  // The key is known, but growing it is refused all the same. The next call clears this error,
  // which is why only "/other" is listed below.
  EXPECT_TRUE(Filter(filter, {StringWrite("/k", 190)}).empty());
  EXPECT_TRUE(Filter(filter, {StringWrite("/other", 90)}).empty());
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"table_too_large /other"}));
  // A refused write must leave the count as it was; otherwise repeated refusals would use up the
  // budget.
  EXPECT_EQ(filter.TableBytes(), bytes);

  // The order matters: shrinking "/k" from 100 to 10 characters frees the room for the same
  // "/other" write that was refused above.
  EXPECT_EQ(Filter(filter, {StringWrite("/k", 10), StringWrite("/other", 90)}),
            (std::vector<std::string>{"/k", "/other"}));
  EXPECT_LE(filter.TableBytes(), 200u);
}

TEST_F(WriteFilterTest, RoundsAndRecountsCountWhatOthersStoredOnce) {
  zelto::ServerOptions options;
  options.limits.maxTableEntries = 3;
  ZELTO_Inst inst = NewInstance();
  WriteFilter filter(inst, options);

  // The round is noted before the value is stored, so the filter first counts "/round" from the
  // change and then meets it again in the recount. Counted twice, it would make 4 keys instead of
  // 3.
  filter.NoteChanges({zelto::Change{"/round", Value::MakeDouble(1), zelto::kLocalPeer}});
  Put(inst, "/round", Value::MakeDouble(1));
  // Put goes straight to the instance, past the filter, so these two keys become known only
  // through Recount.
  Put(inst, "/local1", Value::MakeDouble(1));
  Put(inst, "/local2", Value::MakeDouble(2));
  filter.Recount();
  const size_t bytes = filter.TableBytes();
  filter.Recount();
  EXPECT_EQ(filter.KeyCount(), 3u);
  EXPECT_EQ(filter.TableBytes(), bytes) << "a key read again replaces its count";

  // The three keys stored by others fill the limit of 3, so a client's first new key is already
  // one too many.
  EXPECT_TRUE(Filter(filter, {StringWrite("/new")}).empty());
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"table_full /new"}));
}

}  // namespace
}  // namespace nettest
