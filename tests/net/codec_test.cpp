// Tests of the message codec: what each client frame decodes to, exact value
// round trips, and the limits.
#include "net/MessageCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace zelto::net {
namespace {

// Feeds JSON frames to the message codec and checks what comes out, then encodes values and reads
// the result back. Client frames are compared by message type, by the list of error codes and by
// the writes kept, so one bad entry can be told apart from a refused frame. Encoders are checked
// by parsing their text with a second JSON library or by passing it to the decoder of the opposite
// side. The small helpers at the top build frames and turn results into comparable text. No state
// is shared between tests, and random data comes from fixed seeds, so a failure repeats on the
// next run.
CodecLimits Limits() { return CodecLimits{}; }

// The codes of a decoded message's errors, in order.
std::vector<std::string> Codes(const ClientMessage& m) {
  // Only the code of an error is kept, so tests that compare this list do not depend on message
  // wording. One vector comparison then checks the number of errors and their order together.
  std::vector<std::string> codes;
  for (const auto& e : m.errors) codes.push_back(e.code);
  return codes;
}

// A set of one array entry of n copies of element.
std::string Array(const std::string& kind, const std::string& element, size_t n) {
  // The comma goes before each element but the first, so n of 0 yields "[]" and n of 3 yields
  // "[e,e,e".
  std::string value = "[";
  for (size_t i = 0; i < n; ++i) value += (i ? "," : "") + element;
  // The tail closes four levels at once: the array value, its entry, the entries list and the
  // message. The element is pasted in as raw JSON, so a string element must bring its own quotes.
  return R"({"type":"set","entries":[{"key":"/arr","kind":")" + kind + R"(","value":)" + value + "]}]}";
}

// "a" + "b" + ... n times.
std::string Repeat(const std::string& s, size_t n) {
  // No separator is added. A caller that wants a list passes the comma inside s, as in "{}," and
  // must supply a last element or accept the trailing comma.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A value as a short text: doubles in their wire form, strings as they are,
// arrays in brackets.
std::string Shown(const Value& v) {
  std::string out;
  // The getter is chosen by the stored type, so a value that was decoded as the wrong kind shows
  // up as different text in a comparison instead of being read through the wrong getter.
  switch (v.type()) {
    case ZELTO_BOOLEAN:
      return v.GetBoolean() ? "true" : "false";
    case ZELTO_DOUBLE:
      return FormatDouble(v.GetDouble());
    case ZELTO_STRING:
      return v.GetString();
    case ZELTO_BOOLEAN_ARRAY:
      // An empty out marks the first element, which works because no element prints as empty text.
      // Array elements are ints here, so [true] shows as "[1]", while a single boolean shows as
      // "true".
      for (int b : v.GetBooleanArray()) out += (out.empty() ? "" : ",") + std::to_string(b);
      return "[" + out + "]";
    case ZELTO_DOUBLE_ARRAY:
      for (double d : v.GetDoubleArray()) out += (out.empty() ? "" : ",") + FormatDouble(d);
      return "[" + out + "]";
    // A kind not handled above gives text that matches no expected value in the tables, so the
    // comparison fails visibly.
    default:
      return "?";
  }
}

// One frame and what must come of it. The codes are listed in the order of the faulty entries, and
// writes counts the entries that passed. In the mixed set of 17 entries, 15 are refused with one
// code each and 2 remain as writes.
struct Case {
  const char* name;
  std::string frame;
  ClientMessageType type;
  std::vector<std::string> codes;
  size_t writes;
};

TEST(MessageCodec, DecodesClientFramesToRequestsOrErrors) {
  // The slash and 254 letters make 255 bytes, the longest key accepted. The row for 256 bytes
  // appends a single x to it, so the two rows sit on either side of the limit.
  const std::string longKey = "/" + std::string(254, 'k');
  const Case cases[] = {
      {"hello", R"({"type":"hello","version":1,"name":"x","token":"t"})", ClientMessageType::kHello, {}, 0},
      {"console hello", R"({"type":"hello","version":1,"console":true})", ClientMessageType::kHello, {}, 0},
      {"console flag not a boolean",
       R"({"type":"hello","version":1,"console":"yes"})",
       ClientMessageType::kHello,
       {"bad_value"},
       0},
      {"ping", R"({"type":"ping","id":3})", ClientMessageType::kPing, {}, 0},
      {"set of three kinds",
       R"({"type":"set","id":7,"entries":[{"key":"/a","kind":"boolean","value":true},)"
       R"({"key":"/b","kind":"double","value":5},{"key":"/c","kind":"string","value":"x"}]})",
       ClientMessageType::kSet,
       {},
       3},
      {"empty set", R"({"type":"set","entries":[]})", ClientMessageType::kSet, {}, 0},
      {"not json", R"({"type":)", ClientMessageType::kInvalid, {"bad_json"}, 0},
      {"empty frame", "", ClientMessageType::kInvalid, {"bad_json"}, 0},
      {"ill-formed utf-8",
       "{\"type\":\"set\",\"entries\":[{\"key\":\"/\xff\"}]}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       0},
      {"array", R"([1,2])", ClientMessageType::kInvalid, {"not_object"}, 0},
      {"number", R"(42)", ClientMessageType::kInvalid, {"not_object"}, 0},
      {"no type", R"({"id":1})", ClientMessageType::kInvalid, {"missing_field"}, 0},
      {"type not a string", R"({"type":5})", ClientMessageType::kInvalid, {"unknown_type"}, 0},
      {"unknown type", R"({"type":"delete"})", ClientMessageType::kInvalid, {"unknown_type"}, 0},
      {"server message sent by a client",
       R"({"type":"snapshot","entries":[]})",
       ClientMessageType::kInvalid,
       {"unknown_type"},
       0},
      {"id not an integer", R"({"type":"ping","id":"x"})", ClientMessageType::kInvalid, {"bad_value"}, 0},
      {"set without entries", R"({"type":"set"})", ClientMessageType::kInvalid, {"missing_field"}, 0},
      {"entries not an array",
       R"({"type":"set","entries":{}})",
       ClientMessageType::kInvalid,
       {"missing_field"},
       0},
      {"each bad entry refused on its own",
       R"({"type":"set","entries":[)"
       R"({"key":"/ok","kind":"double","value":1},)"
       R"(7,)"
       R"({"kind":"double","value":1},)"
       R"({"key":"/k","value":1},)"
       R"({"key":"/k","kind":"double"},)"
       R"({"key":"/k","kind":"integer","value":1},)"
       R"({"key":"/k","kind":7,"value":1},)"
       R"({"key":"/k","kind":"double","value":"1"},)"
       R"({"key":"/k","kind":"boolean","value":1},)"
       R"({"key":"/k","kind":"string","value":1},)"
       R"({"key":"","kind":"double","value":1},)"
       R"({"key":"no/slash","kind":"double","value":1},)"
       R"({"key":"/tab\there","kind":"double","value":1},)"
       R"({"key":"/nul\u0000","kind":"double","value":1},)"
       R"({"key":"/del\u007f","kind":"double","value":1},)"
       R"({"key":5,"kind":"double","value":1},)"
       R"({"key":"/last","kind":"string","value":"fine"}]})",
       ClientMessageType::kSet,
       {"not_object", "missing_field", "missing_field", "missing_field", "bad_kind", "bad_kind", "bad_value",
        "bad_value", "bad_value", "bad_key", "bad_key", "bad_key", "bad_key", "bad_key", "bad_key"},
       2},
      {"key of 255 bytes",
       R"({"type":"set","entries":[{"key":")" + longKey + R"(","kind":"double","value":1}]})",
       ClientMessageType::kSet,
       {},
       1},
      {"key of 256 bytes",
       R"({"type":"set","entries":[{"key":")" + longKey + R"(x","kind":"double","value":1}]})",
       ClientMessageType::kSet,
       {"bad_key"},
       0},
      {"string of 4096 bytes",
       R"({"type":"set","entries":[{"key":"/s","kind":"string","value":")" + std::string(4096, 'v') + "\"}]}",
       ClientMessageType::kSet,
       {},
       1},
      {"string of 4097 bytes",
       R"({"type":"set","entries":[{"key":"/s","kind":"string","value":")" + std::string(4097, 'v') + "\"}]}",
       ClientMessageType::kSet,
       {"bad_value"},
       0},
      {"unknown double text",
       R"({"type":"set","entries":[{"key":"/d","kind":"double","value":"nan"}]})",
       ClientMessageType::kSet,
       {"bad_value"},
       0},
      {"arrays of both kinds, empty ones too",
       R"({"type":"set","entries":[{"key":"/a","kind":"double[]","value":[1,-0.5,"NaN","Infinity","-Infinity"]},)"
       R"({"key":"/b","kind":"boolean[]","value":[true,false]},{"key":"/c","kind":"double[]","value":[]},)"
       R"({"key":"/d","kind":"boolean[]","value":[]}]})",
       ClientMessageType::kSet,
       {},
       4},
      {"each bad array refused on its own",
       R"({"type":"set","entries":[)"
       R"({"key":"/a","kind":"double[]","value":1},)"
       R"({"key":"/a","kind":"double[]","value":"NaN"},)"
       R"({"key":"/a","kind":"double[]","value":[1,"1"]},)"
       R"({"key":"/a","kind":"double[]","value":[1,"nan"]},)"
       R"({"key":"/a","kind":"double[]","value":[[1]]},)"
       R"({"key":"/a","kind":"double[]","value":[null]},)"
       R"({"key":"/b","kind":"boolean[]","value":true},)"
       R"({"key":"/b","kind":"boolean[]","value":[true,1]},)"
       R"({"key":"/b","kind":"boolean","value":[true]},)"
       R"({"key":"/b","kind":"string[]","value":["x"]},)"
       R"({"key":"/b","kind":"double []","value":[1]},)"
       R"({"key":"/last","kind":"double[]","value":[2]}]})",
       ClientMessageType::kSet,
       {"bad_value", "bad_value", "bad_value", "bad_value", "bad_value", "bad_value", "bad_value",
        "bad_value", "bad_value", "bad_kind", "bad_kind"},
       1},
      {"double[] of 256 elements", Array("double[]", "0.5", 256), ClientMessageType::kSet, {}, 1},
      {"double[] of 257 elements",
       Array("double[]", "0.5", 257),
       ClientMessageType::kSet,
       {"too_many_elements"},
       0},
      {"boolean[] of 256 elements", Array("boolean[]", "true", 256), ClientMessageType::kSet, {}, 1},
      {"boolean[] of 257 elements",
       Array("boolean[]", "true", 257),
       ClientMessageType::kSet,
       {"too_many_elements"},
       0},
  };
  for (const Case& c : cases) {
    // The loop would otherwise report the same source line for every row; the trace adds the row's
    // name to a failure.
    SCOPED_TRACE(c.name);
    ClientMessage m = DecodeClientMessage(c.frame, Limits());
    // These checks do not stop the loop, so a single run shows the type, codes and write count
    // that are wrong for each row.
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(Codes(m), c.codes);
    EXPECT_EQ(m.writes.size(), c.writes);
  }
}

// The reader takes members in any order and lets the last of a repeated one
// count, so nothing is judged before the whole frame has been read as JSON.
TEST(MessageCodec, MembersCountInAnyOrderAndTheLastOfARepeatWins) {
  // Here the decoded contents matter as well as their number, because a repeated member has to
  // replace the earlier one. With two "entries" lists, only "2.0" from the second may appear, and
  // the bad element 7 of the first must leave no error behind. An entry whose kind changes after
  // its value is judged by the last kind: 2.5 passes once the kind ends as double and is refused
  // once it ends as string.
  struct OrderCase {
    const char* name;
    std::string frame;
    ClientMessageType type;
    std::vector<std::string> codes;
    std::vector<std::string> values;  // of the writes, as FormatDouble or the string
  } cases[] = {
      {"id and type after the entries",
       R"({"entries":[{"key":"/a","kind":"double","value":1},{"key":"/b","kind":"nope","value":1}],"id":4,"type":"set"})",
       ClientMessageType::kSet,
       {"bad_kind"},
       {"1.0"}},
      {"value before kind",
       R"({"type":"set","entries":[{"value":"x","key":"/a","kind":"string"},)"
       R"({"value":[true],"kind":"boolean[]","key":"/b"}]})",
       ClientMessageType::kSet,
       {},
       {"x", "[1]"}},
      {"kind changed after the value",
       R"({"type":"set","entries":[{"key":"/a","kind":"string","value":2.5,"kind":"double"},)"
       R"({"key":"/b","kind":"double","value":2.5,"kind":"string"}]})",
       ClientMessageType::kSet,
       {"bad_value"},
       {"2.5"}},
      {"a second entries replaces the first",
       R"({"type":"set","entries":[{"key":"/gone","kind":"double","value":1},7],"entries":[{"key":"/kept","kind":"double","value":2}]})",
       ClientMessageType::kSet,
       {},
       {"2.0"}},
      {"entries that end not an array",
       R"({"type":"set","entries":[],"entries":5})",
       ClientMessageType::kInvalid,
       {"missing_field"},
       {}},
      {"a good id after a bad one", R"({"type":"ping","id":"x","id":2})", ClientMessageType::kPing, {}, {}},
      {"a bad id after a good one",
       R"({"type":"ping","id":2,"id":2.0})",
       ClientMessageType::kInvalid,
       {"bad_value"},
       {}},
      {"escaped member names",
       R"({"\u0074ype":"set","entr\u0069es":[{"k\u0065y":"/\u00e9","kind":"double","value":-1}]})",
       ClientMessageType::kSet,
       {},
       {"-1.0"}},
      {"unknown members of any shape",
       R"({"x":{"y":[1,{"z":null}]},"type":"set","entries":[{"note":[[]],)"
       R"("key":"/a","kind":"boolean","value":false,"own":true}]})",
       ClientMessageType::kSet,
       {},
       {"false"}},
      {"whitespace everywhere and a byte order mark",
       "\xEF\xBB\xBF \t\r\n{ \"type\" : \"set\" , \"entries\" : [ { \"key\" : "
       "\"/a\" , \"kind\" : \"double[]\" , \"value\" : [ 1 , \"NaN\" ] } ] } \n",
       ClientMessageType::kSet,
       {},
       {"[1.0,NaN]"}},
      {"a byte order mark after whitespace",
       " \xEF\xBB\xBF{\"type\":\"ping\"}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"half a byte order mark",
       "\xEF\xBB{\"type\":\"ping\"}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"bad JSON after good entries",
       R"({"type":"set","entries":[{"key":"/a","kind":"double","value":1}],"x":01})",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"bad JSON past the entry limit",
       R"({"type":"set","entries":[)" + Repeat("{},", 300) + "nul]}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"bad JSON deep in an unknown member",
       R"({"type":"ping","x":)" + std::string(5000, '[') + std::string(4999, ']') + "}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"deep nesting in an unknown member",
       R"({"type":"ping","x":)" + Repeat(R"({"a":[)", 5000) + "1" + Repeat("]}", 5000) + "}",
       ClientMessageType::kPing,
       {},
       {}},
      {"text after the object", R"({"type":"ping"} {})", ClientMessageType::kInvalid, {"bad_json"}, {}},
      {"a NUL byte after the object",
       std::string("{\"type\":\"ping\"}\0{}", 18),
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"a control character in a string",
       "{\"type\":\"ping\",\"x\":\"a\tb\"}",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"an unknown escape", R"({"type":"ping","x":"\x41"})", ClientMessageType::kInvalid, {"bad_json"}, {}},
      {"a high surrogate without its low half",
       R"({"type":"ping","x":"\ud83d\u0041"})",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"a low surrogate alone",
       R"({"type":"ping","x":"\ude00"})",
       ClientMessageType::kInvalid,
       {"bad_json"},
       {}},
      {"a surrogate pair",
       R"({"type":"set","entries":[{"key":"/a","kind":"string","value":"\ud83d\ude00\u0000"}]})",
       ClientMessageType::kSet,
       {},
       {std::string("\xf0\x9f\x98\x80\0", 5)}},
  };
  // Several rows pin down which fault is reported. 300 empty entries exceed the entry limit, yet
  // the misspelt literal after them makes the result bad_json alone. The row with a NUL after the
  // object gives its length explicitly: 15 bytes of object, the NUL and two more make 18, since a
  // plain literal would end at the NUL and hide the trailing text.
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMessage m = DecodeClientMessage(c.frame, Limits());
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(Codes(m), c.codes);
    std::vector<std::string> values;
    // Writes are shown in the order they were decoded, so a wrong order fails as surely as a wrong
    // value. Each write must hold a value, as the pointer is dereferenced.
    for (const RemoteWrite& w : m.writes) values.push_back(Shown(*w.value));
    EXPECT_EQ(values, c.values);
  }
  ClientMessage late = DecodeClientMessage(
      R"({"entries":[{"key":"/b","kind":"nope","value":1}],"type":"set","id":4})", Limits());
  // A fatal check is used because the next line indexes the first error.
  ASSERT_EQ(late.errors.size(), 1u);
  EXPECT_EQ(late.errors[0].id, 4);  // an id that comes after the entries is still echoed
}

TEST(MessageCodec, SetKeepsGoodEntriesInOrderAndEchoesIdInErrors) {
  // The key "/a" appears twice on purpose. Both writes must survive in the order sent, 1 and then
  // 2, so the decoder may not merge entries with the same key; the refused one between them must
  // not disturb that order.
  ClientMessage m = DecodeClientMessage(
      R"({"type":"set","id":9,"entries":[{"key":"/a","kind":"double","value":1},)"
      R"({"key":"/ro","kind":"bogus","value":1},{"key":"/a","kind":"double","value":2}]})",
      Limits());
  ASSERT_EQ(m.type, ClientMessageType::kSet);
  // The count covers refused entries too: two writes and one error make three.
  EXPECT_EQ(m.entryCount, 3u);
  ASSERT_EQ(m.writes.size(), 2u);
  EXPECT_EQ(m.writes[0].value->GetDouble(), 1.0);
  EXPECT_EQ(m.writes[1].value->GetDouble(), 2.0);
  ASSERT_EQ(m.errors.size(), 1u);
  // An entry's error carries the id of the whole message and the key of the entry, which together
  // let a sender find the write that was refused.
  EXPECT_EQ(m.errors[0].id, 9);
  EXPECT_EQ(m.errors[0].key, "/ro");
}

TEST(MessageCodec, EntryCountLimitRefusesTheWholeMessage) {
  // Builds a message of n identical valid entries, so the number of entries is the only thing that
  // can cause a refusal.
  auto set = [](size_t n) {
    std::string s = R"({"type":"set","id":1,"entries":[)";
    for (size_t i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + R"({"key":"/k","kind":"boolean","value":true})";
    return s + "]}";
  };
  EXPECT_EQ(DecodeClientMessage(set(256), Limits()).writes.size(), 256u);
  // One entry over the limit refuses everything: the type becomes kInvalid, one code is reported
  // and none of the 257 valid entries is kept. This differs from an array with too many elements,
  // which costs only its own entry.
  ClientMessage over = DecodeClientMessage(set(257), Limits());
  EXPECT_EQ(over.type, ClientMessageType::kInvalid);
  EXPECT_EQ(Codes(over), std::vector<std::string>{"too_many_entries"});
  // The id is still reported for a message refused as a whole, so the sender can match the error
  // to its request.
  EXPECT_EQ(over.errors[0].id, 1);
  EXPECT_TRUE(over.writes.empty());
}

TEST(MessageCodec, HelloFieldsAreReadButNotJudged) {
  // Version 2 decodes to a kHello without an error, which leaves the decision about the version to
  // the caller. The name of 100 letters is shortened to 64 bytes and does not cause a refusal.
  ClientMessage m = DecodeClientMessage(
      R"({"type":"hello","version":2,"name":")" + std::string(100, 'n') + "\"}", Limits());
  ASSERT_EQ(m.type, ClientMessageType::kHello);
  EXPECT_EQ(m.version, 2);
  EXPECT_EQ(m.name.size(), 64u);
  // An absent token stays distinct from an empty one because the field is an optional. The missing
  // version on the next line is treated the same way.
  EXPECT_FALSE(m.token.has_value());
  EXPECT_FALSE(DecodeClientMessage(R"({"type":"hello"})", Limits()).version.has_value());
}

TEST(MessageCodec, HelloNameCannotCarryControlCharactersIntoLogs) {
  ClientMessage m =
      DecodeClientMessage(R"({"type":"hello","version":1,"name":"a\u001b[2J\r\nb\u007f\u0000"})", Limits());
  ASSERT_EQ(m.type, ClientMessageType::kHello);
  // Each control character becomes exactly one '?': the escape, the carriage return, the line
  // feed, the delete and the NUL give five. The printable "[2J" after the escape is kept as
  // ordinary text, since without its lead character it no longer acts as a terminal sequence.
  EXPECT_EQ(m.name, "a?[2J??b??");
  // C1 CSI, a right-to-left override and a zero-width space: one '?' each;
  // other characters beyond ASCII are kept.
  m = DecodeClientMessage(R"({"type":"hello","version":1,"name":"a\u009b2Jb\u202ec\u200bd\u00e9"})",
                          Limits());
  EXPECT_EQ(m.name, "a?2Jb?c?d\xc3\xa9");
}

TEST(MessageCodec, KeysArePathsOfVisibleCharacters) {
  // Keys are std::string so that a row can contain a NUL with an explicit length, as "/nul\0" does
  // with 5 bytes. Some literals are split in two, for example after \x9b before "2J", because a
  // hex escape takes in all hex digits that follow it and would otherwise swallow the 2. Keep such
  // splits when adding rows. The accepted neighbours guard the edges of each refused range against
  // being widened by one.
  struct KeyCase {
    std::string key;
    const char* refusal;  // a part of CheckKey's reason; null: accepted
  } cases[] = {
      {"/a", nullptr},
      {"/ostrel/driver_station/enabled", nullptr},
      {"/sim/DS_CONTROL/alliance/red?", nullptr},
      {"/with space/and\\backslash", nullptr},
      {"/h\xc3\xa9llo/\xe2\x82\xac/\xf0\x9f\x98\x80", nullptr},  // two, three and four bytes
      // Neighbours of the refused ranges stay accepted.
      {"/~", nullptr},                 // U+007E
      {"/\xc2\xa0", nullptr},          // U+00A0, after C1
      {"/\xd8\x9b", nullptr},          // U+061B
      {"/\xe2\x80\x8a", nullptr},      // U+200A
      {"/\xe2\x80\x90", nullptr},      // U+2010
      {"/\xe2\x80\xa9", nullptr},      // U+2029
      {"/\xe2\x80\xaf", nullptr},      // U+202F
      {"/\xe2\x81\x9f", nullptr},      // U+205F
      {"/\xe2\x81\xa5", nullptr},      // U+2065
      {"/\xef\xbb\xbe", nullptr},      // U+FEFE
      {"/\xef\xbf\xbc", nullptr},      // U+FFFC
      {"/\xf3\xa0\x82\x80", nullptr},  // U+E0080
      {"", "empty"},
      {"a/b", "start with '/'"},
      {"/", "ends with '/'"},
      {"/ostrel/", "ends with '/'"},
      {"/ostrel/driver_station/enabled/", "ends with '/'"},
      {"//ostrel/driver_station/enabled", "empty segment"},
      {"/ostrel//driver_station/enabled", "empty segment"},
      {"/a///b", "empty segment"},
      {"/\xff", "not valid UTF-8"},
      {"/\x80", "not valid UTF-8"},                  // a continuation byte alone
      {"/\xe2\x80", "not valid UTF-8"},              // cut short
      {"/\xe2\x80/x", "not valid UTF-8"},            // cut short by a '/'
      {"/ostrel\xc0\xafx", "not valid UTF-8"},       // '/' in two bytes
      {"/ostrel\xe0\x80\xafx", "not valid UTF-8"},   // '/' in three bytes
      {"/\xed\xa0\x80", "not valid UTF-8"},          // a surrogate
      {"/\xf4\x90\x80\x80", "not valid UTF-8"},      // past U+10FFFF
      {"/\xf8\x88\x80\x80\x80", "not valid UTF-8"},  // a five-byte form
      {std::string("/nul\0", 5), "control character U+0000"},
      {"/tab\there", "control character U+0009"},
      {"/\x1f", "control character U+001F"},
      {"/del\x7f", "control character U+007F"},
      {"/\xc2\x80", "control character U+0080"},
      {"/csi\xc2\x9b"
       "2J",
       "control character U+009B"},
      {"/\xc2\x9f", "control character U+009F"},
      {"/\xd8\x9c", "bidirectional control U+061C"},
      {"/\xe2\x80\x8e", "bidirectional control U+200E"},
      {"/\xe2\x80\x8f", "bidirectional control U+200F"},
      {"/\xe2\x80\xaa", "bidirectional control U+202A"},
      {"/sim/\xe2\x80\xae"
       "delbane",
       "bidirectional control U+202E"},
      {"/\xe2\x81\xa6", "bidirectional control U+2066"},
      {"/\xe2\x81\xa9", "bidirectional control U+2069"},
      {"/os\xc2\xadtrel", "invisible character U+00AD"},
      {"/\xe1\xa0\x8e", "invisible character U+180E"},
      {"/ostrel\xe2\x80\x8b/driver_station/enabled", "invisible character U+200B"},
      {"/\xe2\x80\x8d", "invisible character U+200D"},
      {"/\xe2\x81\xa0", "invisible character U+2060"},
      {"/\xe2\x81\xa4", "invisible character U+2064"},
      {"/\xe2\x81\xaa", "invisible character U+206A"},
      {"/\xe2\x81\xaf", "invisible character U+206F"},
      {"/\xef\xbb\xbfostrel", "invisible character U+FEFF"},
      {"/\xef\xbf\xb9", "invisible character U+FFF9"},
      {"/\xef\xbf\xbb", "invisible character U+FFFB"},
      {"/ostrel\xf3\xa0\x80\x81", "invisible character U+E0001"},
      {"/\xf3\xa0\x81\xbf", "invisible character U+E007F"},
  };
  for (const KeyCase& c : cases) {
    // The key is printed through JSON with non-ASCII characters escaped, so invisible and
    // direction-changing characters can be read in a failure. The replace handler is needed
    // because the default one throws on ill-formed UTF-8, which several rows contain on purpose.
    SCOPED_TRACE(nlohmann::json(c.key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    // The limit of 255 is well above the length of the keys in this table, so a refusal here comes
    // from the key's form and not from its size.
    const std::optional<std::string> why = CheckKey(c.key, 255);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(why) << *why;
    } else {
      // The reason is dereferenced on the next line, so a missing one has to stop the test first.
      // Being fatal, it also skips the rows that follow.
      ASSERT_TRUE(why);
      // Only a part of the reason is compared. For character faults that part includes the code
      // point, which proves that the right character was found and not merely that something was
      // refused.
      EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    }
  }
}

TEST(MessageCodec, LookAlikeKeysInASetAreRefusedOneByOne) {
  ClientMessage m =
      DecodeClientMessage(R"({"type":"set","id":3,"entries":[)"
                          R"({"key":"//ostrel/driver_station/enabled","kind":"boolean","value":true},)"
                          R"({"key":"/ostrel\u200b/driver_station/enabled","kind":"boolean","value":true},)"
                          R"({"key":"/sim/\u202eelbane","kind":"boolean","value":true},)"
                          R"({"key":"/sim/a\u009bb","kind":"boolean","value":true},)"
                          R"({"key":"/ostrel\udb40\udc01/x","kind":"boolean","value":true},)"
                          R"({"key":"/sim/h\u00e9llo","kind":"boolean","value":true}]})",
                          Limits());
  ASSERT_EQ(m.type, ClientMessageType::kSet);
  EXPECT_EQ(Codes(m), std::vector<std::string>(5, "bad_key"));
  ASSERT_EQ(m.errors.size(), 5u);
  EXPECT_EQ(m.errors[1].key, "/ostrel\xe2\x80\x8b/driver_station/enabled");  // named as sent, for the mirror
  // The message id is repeated in the error of an entry that is not the first, so it is set on
  // errors beyond the first.
  EXPECT_EQ(m.errors[1].id, 3);
  ASSERT_EQ(m.writes.size(), 1u);
  EXPECT_EQ(m.writes[0].key, "/sim/h\xc3\xa9llo");
}

TEST(MessageCodec, ClientReadsEveryKeyTheServerHoldsThatIsAPath) {
  // The server's own writes are not checked: the client keeps what it could
  // not write itself, and skips only what is not a path at all.
  const std::string longKey = "/" + std::string(400, 'k');
  // With its slash this key has 401 bytes, past the 255 that a client's own set may use. It must
  // still be read when it comes from the server.
  ServerMessage m = DecodeServerMessage(R"({"type":"update","entries":[)"
                                        R"({"key":"/sim/\u202e\u001b[2J","kind":"boolean","value":true},)"
                                        R"({"key":"//a/","kind":"boolean","value":true},)"
                                        R"({"key":")" +
                                        longKey +
                                        R"(","kind":"boolean","value":true},)"
                                        R"({"key":"","kind":"boolean","value":true},)"
                                        R"({"key":"x","kind":"boolean","value":true}]})");
  ASSERT_EQ(m.type, ServerMessageType::kUpdate);
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(m.entries[0].key, "/sim/\xe2\x80\xae\x1b[2J");
  EXPECT_EQ(m.entries[1].key, "//a/");
  EXPECT_EQ(m.entries[2].key, longKey);
  // The empty key and "x" do not begin with a slash. They are counted as skipped, and the message
  // stays a valid update with its other three entries.
  EXPECT_EQ(m.skipped, 2u);
}

// Gives the stored bits of a double, because == is too weak for these tests: it treats 0.0 and
// -0.0 as equal and finds a NaN unequal to itself. Copying with memcpy is the well-defined way to
// read the bits.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Encodes one double entry as a server would and decodes it as a client does.
double ThroughUpdate(double d) {
  std::vector<WireEntry> entries{{"/d", Value::MakeDouble(d), false}};
  ServerMessage m = DecodeServerMessage(EncodeUpdate(entries));
  // Non-fatal checks are used because gtest's fatal ones return without a value and so do not
  // compile in a function that returns a double.
  EXPECT_EQ(m.type, ServerMessageType::kUpdate);
  EXPECT_EQ(m.entries.size(), 1u);
  // The fallback avoids indexing an empty list after a failed decode. The failure has already been
  // recorded above, so a fallback that happens to equal the expected 0.0 cannot hide it.
  return m.entries.empty() ? 0.0 : m.entries[0].value->GetDouble();
}

// Encodes one double entry as a client would and decodes it as the server does.
double ThroughSet(double d) {
  std::vector<WireEntry> entries{{"/d", Value::MakeDouble(d), false}};
  // The set is sent without an id, so this path also shows that a set needs none to be accepted.
  ClientMessage m = DecodeClientMessage(EncodeSet(std::nullopt, entries), Limits());
  EXPECT_EQ(m.writes.size(), 1u);
  return m.writes.empty() ? 0.0 : m.writes[0].value->GetDouble();
}

TEST(MessageCodec, DoublesSurviveBothDirectionsBitForBit) {
  // The fixed values are the edges: both zeros, the largest and smallest magnitudes, a subnormal,
  // and fractions with no exact binary form. The literal 9007199254740993.0 is one above 2 to the
  // power 53 and is already rounded to ...992 by the compiler; the test asks that this stored
  // value survives.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                50.0,
                                0.1,
                                1.0 / 3.0,
                                -2.5e-300,
                                1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                9007199254740993.0,
                                123456789.123456789};
  // The fixed seed makes the sequence the same on each run. Values between -1000 and 1000 stand
  // for everyday numbers, which the random bit patterns below would rarely produce.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> near(-1000.0, 1000.0);
  for (int i = 0; i < 20000; ++i) values.push_back(near(rng));
  // Random bit patterns reach the whole range of exponents, including very large and very small
  // numbers. Infinities and NaNs are dropped because they travel as names, and a name cannot carry
  // the exact bits of a NaN.
  for (int i = 0; i < 2000; ++i) {
    double d;
    uint64_t b = rng();
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    // Fatal checks stop at the first value that changes; a broken formatter would otherwise print
    // thousands of failures.
    ASSERT_EQ(Bits(ThroughUpdate(d)), Bits(d)) << FormatDouble(d);
    ASSERT_EQ(Bits(ThroughSet(d)), Bits(d)) << FormatDouble(d);
  }
}

// Numbers as people and other libraries write them, not only in the shortest
// form: each reads as the double nearest to it, and a number beyond a double's
// range makes the frame bad_json. Ids are integers within int64.
TEST(MessageCodec, NumbersReadAsTheNearestDoubleAndIdsAsExactIntegers) {
  // The rows sit close to rounding and range limits. A 1 with 308 zeros is 1e308 and fits, while
  // 18 with 307 zeros has the same number of digits but is 1.8e308, above the largest double, and
  // is refused. A number too small to represent is not an error: 1e-400 reads as 0.0 and keeps its
  // sign when negative. Huge exponents must not overflow the reader's own counter, whether the
  // result is zero or a refusal.
  struct NumberCase {
    std::string text;
    std::optional<double> value;  // null: bad_json
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"-0e5", -0.0},
      {"0.000e-999999999999999999999", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1" + std::string(308, '0'), 1e308},  // 309 digits, no exponent
      {"18" + std::string(307, '0'), std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1e999999999999999999999", std::nullopt},
      {"0.0000000000000000000000000000001e339", 1e308},
      {"18446744073709551616", 18446744073709551616.0},
      {"9007199254740993", 9007199254740992.0},  // the tie rounds to even
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is placed unquoted inside a one-element array, so it is read as a JSON number by
    // the array path.
    ClientMessage m = DecodeClientMessage(
        R"({"type":"set","entries":[{"key":"/d","kind":"double[]","value":[)" + c.text + "]}]}", Limits());
    // A number that is malformed or out of range spoils the whole frame, so bad_json is the only
    // code expected, not a bad_value for the entry.
    if (!c.value) {
      EXPECT_EQ(Codes(m), std::vector<std::string>{"bad_json"});
      continue;
    }
    ASSERT_EQ(m.writes.size(), 1u) << (m.errors.empty() ? "" : m.errors[0].message);
    ASSERT_EQ(m.writes[0].value->GetDoubleArray().size(), 1u);
    // Comparing bits is what separates the rows for -0 and 0.
    EXPECT_EQ(Bits(m.writes[0].value->GetDoubleArray()[0]), Bits(*c.value));
  }

  // Ids follow stricter rules than values. The two int64 limits are accepted and the numbers one
  // beyond them are refused, so an id may not pass through a double, which could not tell them
  // apart. 1.0 and 1e2 are refused although they are whole, because they are written with a
  // fraction or an exponent.
  struct IdCase {
    const char* text;
    std::optional<int64_t> id;  // null: bad_value
  } ids[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"true", std::nullopt},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.text);
    ClientMessage m = DecodeClientMessage(std::string(R"({"type":"ping","id":)") + c.text + "}", Limits());
    if (c.id) {
      EXPECT_EQ(m.type, ClientMessageType::kPing);
      EXPECT_EQ(m.id, c.id);
    } else {
      // A bad id is a fault of the value and not of the JSON, so even the integer beyond int64
      // gives bad_value, where an out-of-range double gives bad_json.
      EXPECT_EQ(Codes(m), std::vector<std::string>{"bad_value"});
    }
  }
}

// Arrays of the same doubles, 256 at a time, both ways; non-finite elements
// travel as their names, as scalars do.
TEST(MessageCodec, DoubleArraysSurviveBothDirectionsBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,
                                -0.0,
                                0.1,
                                1.0 / 3.0,
                                -2.5e-300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                inf,
                                -inf,
                                std::nan("")};
  std::mt19937_64 rng(777);
  for (int i = 0; i < 5000; ++i) {
    double d;
    uint64_t b = rng();
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // The step of 256 is the largest array the decoder accepts; a longer chunk would be refused with
  // too_many_elements. The min in the slice below keeps the last, shorter chunk within the list.
  for (size_t start = 0; start < values.size(); start += 256) {
    const std::vector<double> chunk(values.begin() + start,
                                    values.begin() + std::min(values.size(), start + 256));
    const auto value = Value::MakeDoubleArray(chunk);
    ServerMessage update = DecodeServerMessage(EncodeUpdate({{"/a", value, false}}));
    ClientMessage set = DecodeClientMessage(EncodeSet(std::nullopt, {{"/a", value, false}}), Limits());
    ASSERT_EQ(update.entries.size(), 1u);
    ASSERT_EQ(set.writes.size(), 1u);
    // The same checks run on the value that came back through the server's update and on the one
    // that came through the client's set.
    for (const auto& back : {update.entries[0].value, set.writes[0].value}) {
      ASSERT_TRUE(back->IsDoubleArray());
      const auto& got = back->GetDoubleArray();
      ASSERT_EQ(got.size(), chunk.size());
      for (size_t i = 0; i < chunk.size(); ++i) {
        // A NaN only has to come back as some NaN, since its name says nothing about its bits.
        // Everything else, infinities included, must match exactly.
        if (std::isnan(chunk[i])) {
          EXPECT_TRUE(std::isnan(got[i]));
        } else {
          ASSERT_EQ(Bits(got[i]), Bits(chunk[i])) << FormatDouble(chunk[i]);
        }
      }
    }
  }
  auto wire =
      nlohmann::json::parse(EncodeEntry("/a", *Value::MakeDoubleArray({1, std::nan(""), inf, -inf, -0.0})));
  EXPECT_EQ(wire["kind"], "double[]");
  // The text is compared instead of the parsed numbers so that the sign of -0.0 counts; as
  // numbers, -0.0 and 0.0 would be equal.
  EXPECT_EQ(wire["value"].dump(), R"([1.0,"NaN","Infinity","-Infinity",-0.0])");
  // Boolean arrays are built from ints, and any non-zero element travels as true, as the 7 shows.
  wire = nlohmann::json::parse(EncodeEntry("/b", *Value::MakeBooleanArray({1, 0, 7})));
  EXPECT_EQ(wire["kind"], "boolean[]");
  EXPECT_EQ(wire["value"].dump(), "[true,false,true]");
  EXPECT_EQ(nlohmann::json::parse(EncodeEntry("/c", *Value::MakeDoubleArray({})))["value"].dump(), "[]");
}

// The table's byte limit counts an array at no less than its encoding.
TEST(MessageCodec, EncodedValueBytesIsNeverBelowTheEncoding) {
  std::mt19937_64 rng(99);
  // The fixed arrays are extremes: empty ones, and full ones whose elements have long texts. The
  // number -2.2250738585072014e-308 takes 24 characters, and "-Infinity" takes 11 with its quotes.
  // An estimate that allows too little per element or forgets the brackets would fall short on
  // these.
  std::vector<std::shared_ptr<Value>> values = {
      Value::MakeDoubleArray({}), Value::MakeBooleanArray({}),
      Value::MakeDoubleArray(std::vector<double>(256, -2.2250738585072014e-308)),
      Value::MakeDoubleArray(std::vector<double>(256, -std::numeric_limits<double>::infinity())),
      Value::MakeBooleanArray(std::vector<int>(256, 0))};
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 256, the largest accepted array. The elements are unfiltered bit
    // patterns, so NaNs and infinities with their quoted names can appear among the numbers.
    std::vector<double> d(rng() % 257);
    for (double& x : d) {
      uint64_t b = rng();
      std::memcpy(&x, &b, sizeof x);
    }
    values.push_back(Value::MakeDoubleArray(std::move(d)));
  }
  for (const auto& v : values) {
    const std::string body = EncodeEntryBody("/k", v);
    // The label searched for is 9 characters long, from its comma to its colon, so subtracting its
    // position and those 9 leaves the text that follows it. This relies on the value coming last
    // in the body.
    const size_t valueBytes = body.size() - body.find(",\"value\":") - 9;
    EXPECT_GE(EncodedValueBytes(*v), valueBytes) << body.substr(0, 80);
  }
}

TEST(MessageCodec, NonFiniteDoublesTravelAsTheirNames) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatDouble(inf), "Infinity");
  EXPECT_EQ(FormatDouble(-inf), "-Infinity");
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
  // A whole number keeps its ".0", so its text still shows that it is a double.
  EXPECT_EQ(FormatDouble(50.0), "50.0");
  EXPECT_EQ(ThroughUpdate(inf), inf);
  EXPECT_EQ(ThroughSet(-inf), -inf);
  EXPECT_TRUE(std::isnan(ThroughUpdate(std::nan(""))));
  // The sign of a NaN is not expected to survive, because the name "NaN" has no signed form.
  EXPECT_TRUE(std::isnan(ThroughSet(-std::nan(""))));
  auto wire = nlohmann::json::parse(EncodeEntry("/d", *Value::MakeDouble(inf)));
  // JSON has no number for infinity, so the value must be sent as a string under the kind double.
  EXPECT_EQ(wire["value"], "Infinity");
}

TEST(MessageCodec, EncodedMessagesHaveTheDocumentedShape) {
  using nlohmann::json;
  // Both sides are parsed before they are compared, so the order of members and the spacing are
  // free; only names, values and the absence of extra members are fixed. An ack with nothing
  // settled still carries an empty list.
  EXPECT_EQ(json::parse(EncodeAck(7, 2, 1)),
            json::parse(R"({"type":"ack","id":7,"applied":2,"refused":1,"settled":[]})"));
  // The reason of the second settled entry is empty, and its member is then left out instead of
  // being sent as an empty string.
  EXPECT_EQ(json::parse(EncodeAck(
                8, 1, 0,
                {{"/s", Value::MakeDouble(3), "kept within 1 to 3"}, {"/t", Value::MakeBoolean(false), ""}})),
            json::parse(R"({"type":"ack","id":8,"applied":1,"refused":0,"settled":[)"
                        R"({"key":"/s","kind":"double","value":3.0,"reason":"kept within 1 to 3"},)"
                        R"({"key":"/t","kind":"boolean","value":false}]})"));
  // The empty token is not sent at all, and the console member appears only because the third
  // argument is true. The shorter call further down leaves it out.
  EXPECT_EQ(json::parse(EncodeHello("pad", "", true)),
            json::parse(R"({"type":"hello","version":1,"name":"pad","console":true})"));
  EXPECT_EQ(json::parse(EncodePong(3)), json::parse(R"({"type":"pong","id":3})"));
  EXPECT_EQ(json::parse(EncodePong(std::nullopt)), json::parse(R"({"type":"pong"})"));
  EXPECT_EQ(json::parse(EncodeError({"read_only", "/ostrel/x", "no", 7})),
            json::parse(R"({"type":"error","id":7,"key":"/ostrel/x","code":"read_only","message":"no"})"));
  // Without a key or an id the two members are absent, so a reader can tell a fault of the whole
  // frame from a fault of one entry.
  EXPECT_EQ(json::parse(EncodeError({"bad_json", "", "no", std::nullopt})),
            json::parse(R"({"type":"error","code":"bad_json","message":"no"})"));
  EXPECT_EQ(json::parse(EncodeHello("cli", "")), json::parse(R"({"type":"hello","version":1,"name":"cli"})"));

  // The third entry has no value. A snapshot must omit it completely, since an entry without kind
  // and value would be skipped by the reader.
  std::vector<EntryInfo> entries{
      {"/a", 1, Value::MakeBoolean(true)}, {"/b", 2, Value::MakeString("x")}, {"/none", 3, nullptr}};
  EXPECT_EQ(json::parse(EncodeSnapshot(entries)),
            json::parse(R"({"type":"snapshot","entries":[{"key":"/a","kind":"boolean","value":true},)"
                        R"({"key":"/b","kind":"string","value":"x"}]})"));
  // The last field says whether the entry is marked as the receiver's own. The mark is written
  // only when true, so a missing "own" reads as false.
  std::vector<WireEntry> update{{"/a", Value::MakeDouble(1), true},
                                {"/b", Value::MakeDouble(2), false},
                                {"/c", Value::MakeDoubleArray({0.5, -1}), false},
                                {"/d", Value::MakeBooleanArray({0, 1}), true}};
  EXPECT_EQ(json::parse(EncodeUpdate(update)),
            json::parse(R"({"type":"update","entries":[{"key":"/a","kind":"double","value":1.0,"own":true},)"
                        R"({"key":"/b","kind":"double","value":2.0},)"
                        R"({"key":"/c","kind":"double[]","value":[0.5,-1.0]},)"
                        R"({"key":"/d","kind":"boolean[]","value":[false,true],"own":true}]})"));
}

TEST(MessageCodec, StringsWithIllFormedUtf8AreStillEncodable) {
  std::string frame = EncodeEntry("/s", *Value::MakeString("a\xff\xfe"
                                                           "b"));
  // Parsing with exceptions turned off returns a discarded document on failure. The parser rejects
  // ill-formed UTF-8, so this passes only if the encoder has dealt with the two bad bytes.
  EXPECT_FALSE(nlohmann::json::parse(frame, nullptr, false).is_discarded());
}

TEST(MessageCodec, StringsReadBackAsWrittenByAnyJsonParser) {
  std::string everyControl;
  // Collects the control characters from 1 to 31. NUL is left out here and added in the table as a
  // string of length 1, because inside a literal it would end the text.
  for (char c = 1; c < 0x20; ++c) everyControl += c;
  // Well-formed text must come back unchanged. In ill-formed text each offending byte becomes one
  // replacement character: the two bytes of the cut sequence give two, and the three bytes of the
  // encoded surrogate give three.
  struct Case {
    std::string written;
    std::string read;  // what a JSON parser gets back
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {everyControl + std::string(1, '\0') + "\x7f", everyControl + std::string(1, '\0') + "\x7f"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"lone \x80 and \xff", "lone \xef\xbf\xbd and \xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Both the single entry and the update are tried, so the two encoders have to treat strings
    // alike.
    for (const std::string& frame : {EncodeEntry("/s", *Value::MakeString(c.written)),
                                     EncodeUpdate({{"/s", Value::MakeString(c.written), false}})}) {
      auto doc = nlohmann::json::parse(frame, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << frame;
      // An update holds its entries in a list while a single entry is the document itself; this
      // picks the right object for the shared check.
      const auto& entry = doc.contains("entries") ? doc["entries"][0] : doc;
      EXPECT_EQ(entry["value"].get<std::string>(), c.read);
    }
  }
}

TEST(MessageCodec, SplicedUpdatesEqualEncodedOnes) {
  std::vector<WireEntry> entries{{"/a", Value::MakeDouble(-0.0), false},
                                 {"/b", Value::MakeString("x\ny"), false},
                                 {"/c", Value::MakeBoolean(true), false},
                                 {"/d", Value::MakeDouble(std::nan("")), false}};
  std::vector<std::string> bodies;
  // Each body is encoded once without any own mark. Splicing can then build different updates from
  // the same texts and only add the marks.
  for (const WireEntry& e : entries) bodies.push_back(EncodeEntryBody(e.key, e.value));
  EXPECT_EQ(SpliceUpdate(bodies, nullptr), EncodeUpdate(entries));
  // The 16 masks cover each way to mark four entries, with bit i standing for entry i. Mask 5, for
  // example, marks "/a" and "/c". The results are compared as text, so even the position of the
  // mark must match.
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::vector<bool> own(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) entries[i].own = own[i] = (mask >> i) & 1;
    EXPECT_EQ(SpliceUpdate(bodies, &own), EncodeUpdate(entries)) << mask;
  }
  // A value that cannot travel leaves no empty slot.
  bodies.insert(bodies.begin() + 1, EncodeEntryBody("/none", nullptr));
  // Five bodies go in and four entries come out. The empty one sits between "/a" and "/b", where a
  // careless join would leave a double comma and make the text unparsable.
  EXPECT_EQ(nlohmann::json::parse(SpliceUpdate(bodies, nullptr))["entries"].size(), 4u);
}

TEST(MessageCodec, ServerMessagesDecodeForTheClient) {
  // The middle entry has a key but neither kind nor value. It is counted as skipped while the
  // entries on both sides are kept, so one bad entry does not cost the client the rest of the
  // snapshot.
  ServerMessage snap = DecodeServerMessage(
      R"({"type":"snapshot","entries":[{"key":"/a","kind":"boolean","value":false},{"key":"/bad"},)"
      R"({"key":"/n","kind":"double","value":"NaN","own":true}]})");
  ASSERT_EQ(snap.type, ServerMessageType::kSnapshot);
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_EQ(snap.skipped, 1u);
  EXPECT_TRUE(snap.entries[1].own);
  EXPECT_TRUE(std::isnan(snap.entries[1].value->GetDouble()));

  ServerMessage err =
      DecodeServerMessage(R"({"type":"error","id":4,"key":"/k","code":"read_only","message":"m"})");
  ASSERT_EQ(err.type, ServerMessageType::kError);
  EXPECT_EQ(err.error.code, "read_only");
  EXPECT_EQ(err.error.key, "/k");
  EXPECT_EQ(err.error.id, 4);
  EXPECT_EQ(DecodeServerMessage(R"({"type":"ack","id":4,"applied":1,"refused":2})").refused, 2);
  ServerMessage ack = DecodeServerMessage(
      R"({"type":"ack","id":4,"applied":1,"refused":0,"settled":[{"key":"/s","kind":"double","value":3,)"
      R"("reason":"kept"},{"key":"/bad","kind":"nope","value":1}]})");
  // A settled entry of an unknown kind is dropped and counted in skipped, just like a bad entry of
  // a snapshot.
  ASSERT_EQ(ack.settled.size(), 1u);
  EXPECT_EQ(ack.settled[0].key, "/s");
  // The value is written as 3 without a fraction and must still be read as a double, as its kind
  // says.
  EXPECT_EQ(ack.settled[0].value->GetDouble(), 3);
  EXPECT_EQ(ack.settled[0].reason, "kept");
  EXPECT_EQ(ack.skipped, 1u);
  // Text that is not JSON is reported through the message type, so the caller needs no exception
  // handling for it.
  EXPECT_EQ(DecodeServerMessage("garbage").type, ServerMessageType::kInvalid);
}

// A console's snapshot is its own head before the shared snapshot's text
// past the common head: it must read as that snapshot plus the timeout.
TEST(MessageCodec, AConsolesSnapshotNamesTheConsoleTimeout) {
  std::vector<EntryInfo> entries{{"/a", 1, Value::MakeBoolean(true)}, {"/b", 2, Value::MakeDouble(0.1)}};
  const std::string shared = EncodeSnapshot(entries);
  // The splice below cuts off a fixed number of characters, which is only right while the shared
  // text begins with exactly this head. If the two drift apart, this stops the test before it
  // builds a meaningless frame.
  ASSERT_TRUE(std::string_view(shared).starts_with(kSnapshotHead));
  // The console's head replaces the common one, and the remaining text is used as it is. The
  // entries therefore need to be encoded once for both kinds of receiver.
  const std::string console = EncodeSnapshotHead(750) + shared.substr(kSnapshotHead.size());
  EXPECT_EQ(nlohmann::json::parse(console),
            nlohmann::json::parse(R"({"type":"snapshot","console_timeout_ms":750,"entries":[)"
                                  R"({"key":"/a","kind":"boolean","value":true},)"
                                  R"({"key":"/b","kind":"double","value":0.1}]})"));
  ServerMessage m = DecodeServerMessage(console);
  ASSERT_EQ(m.type, ServerMessageType::kSnapshot);
  EXPECT_EQ(m.consoleTimeoutMs, 750);
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[1].value->GetDouble(), 0.1);
  // The shared snapshot names no timeout, and the client must see that as absent and not as 0.
  EXPECT_EQ(DecodeServerMessage(shared).consoleTimeoutMs, std::nullopt);

  // Only a positive whole count on a snapshot is a timeout to keep to.
  for (const char* frame : {R"({"type":"snapshot","console_timeout_ms":0,"entries":[]})",
                            R"({"type":"snapshot","console_timeout_ms":-5,"entries":[]})",
                            R"({"type":"snapshot","console_timeout_ms":"500","entries":[]})",
                            R"({"type":"snapshot","console_timeout_ms":1.5,"entries":[]})",
                            R"({"type":"update","console_timeout_ms":500,"entries":[]})"}) {
    ServerMessage odd = DecodeServerMessage(frame);
    // An unusable timeout is ignored, not treated as a fault: the message stays valid and only the
    // field remains empty. The last frame has a good number but is an update, where the field does
    // not count.
    EXPECT_NE(odd.type, ServerMessageType::kInvalid) << frame;
    EXPECT_EQ(odd.consoleTimeoutMs, std::nullopt) << frame;
  }
  // The heartbeat is a plain ping without an id.
  EXPECT_EQ(nlohmann::json::parse(EncodeHeartbeat()), nlohmann::json::parse(R"({"type":"ping"})"));
}

}  // namespace
}  // namespace zelto::net
