// channel_codec_test.cpp: the channel protocol's frames as a client reads them.
#include "net/ChannelCodec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace zelto::net;
using nlohmann::json;
using zelto::Value;

// The header is read as a comma-separated list whose entries must match whole and in the same
// case. Blanks and tabs around an entry are ignored, so "foxglove.websocket.v1 ,\tother" is
// accepted while "foxglove.websocket.v1x" is not.
TEST(ChannelCodecTest, SubprotocolIsFoundInAnyPlaceOfTheList) {
  struct Case {
    const char* header;
    bool offered;
  } cases[] = {
      {"foxglove.websocket.v1", true},          {"x, foxglove.websocket.v1", true},
      {"foxglove.websocket.v1 ,\tother", true}, {"", false},
      {"foxglove.websocket.v2", false},         {"Foxglove.websocket.v1", false},
      {"foxglove.websocket.v1x", false},        {"xfoxglove.websocket.v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::OffersSubprotocol(c.header), c.offered) << c.header;
}

TEST(ChannelCodecTest, MessageDataIsOpcodeSubscriptionTimeThenPayload) {
  // Every byte of the two integers differs, so a swapped field or byte order shows: 0x04030201
  // must go out low byte first, as 01 02 03 04.
  const std::string frame = channel::EncodeMessageData(0x04030201u, 0x0c0b0a0908070605ull, "{}");
  // 15 is 1 opcode byte, 4 of subscription, 8 of time and 2 of payload.
  EXPECT_EQ(frame, std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c{}", 15));
}

TEST(ChannelCodecTest, PayloadAndSchemaDescribeEachKind) {
  struct Case {
    std::shared_ptr<Value> value;
    std::string payload;
  } cases[] = {
      {Value::MakeBoolean(true), R"({"value":true})"},
      {Value::MakeDouble(3), R"({"value":3.0})"},
      {Value::MakeDouble(std::numeric_limits<double>::quiet_NaN()), R"({"value":"NaN"})"},
      {Value::MakeString("a\"b"), R"({"value":"a\"b"})"},
      {Value::MakeBooleanArray({1, 0}), R"({"value":[true,false]})"},
      {Value::MakeDoubleArray({0.5, -1}), R"({"value":[0.5,-1.0]})"},
  };
  for (const auto& c : cases) {
    // Compared as text, so the number format counts: 3 must be written 3.0, and NaN, which JSON
    // has no number for, as a string.
    EXPECT_EQ(channel::EncodePayload(*c.value), c.payload);
    const json schema = json::parse(channel::SchemaOf(c.value->type()));
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["required"], json::array({"value"}));
  }
}

TEST(ChannelCodecTest, AdvertiseNamesTopicEncodingAndSchema) {
  const json m = json::parse(channel::EncodeAdvertise({{7, "/sim/x?", ZELTO_BOOLEAN}}));
  EXPECT_EQ(m["op"], "advertise");
  EXPECT_EQ(m["channels"][0]["id"], 7);
  EXPECT_EQ(m["channels"][0]["topic"], "/sim/x?");
  EXPECT_EQ(m["channels"][0]["encoding"], "json");
  EXPECT_EQ(m["channels"][0]["schemaEncoding"], "jsonschema");
  // The schema travels as JSON text inside a JSON string, hence the second parse.
  EXPECT_EQ(json::parse(m["channels"][0]["schema"].get<std::string>())["properties"]["value"]["type"],
            "boolean");
}

// An unambiguous value decides alone: true is a boolean even over a double entry. "NaN" and [] fit
// several kinds, so the entry's current type settles them; [] with no type yet becomes a double
// array.
TEST(ChannelCodecTest, SetParametersTakesTheKindFromTheValueOrTheEntry) {
  struct Case {
    std::string value;
    ZELTO_Type current;
    ZELTO_Type kind;
  } cases[] = {
      {"5", ZELTO_UNASSIGNED, ZELTO_DOUBLE},
      {"true", ZELTO_DOUBLE, ZELTO_BOOLEAN},
      {R"("NaN")", ZELTO_DOUBLE, ZELTO_DOUBLE},
      {R"("NaN")", ZELTO_STRING, ZELTO_STRING},
      {"[]", ZELTO_BOOLEAN_ARRAY, ZELTO_BOOLEAN_ARRAY},
      {"[]", ZELTO_UNASSIGNED, ZELTO_DOUBLE_ARRAY},
      {"[false]", ZELTO_DOUBLE_ARRAY, ZELTO_BOOLEAN_ARRAY},
      {"[1,\"Infinity\"]", ZELTO_UNASSIGNED, ZELTO_DOUBLE_ARRAY},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, so string cases carry their own quotes.
    const auto r = channel::DecodeRequest(
        R"({"op":"setParameters","parameters":[{"name":"/k","value":)" + c.value + "}]}", CodecLimits{},
        [&](std::string_view) { return c.current; });
    // Must be an ASSERT: writes[0] is read next.
    ASSERT_EQ(r.writes.size(), 1u) << c.value;
    EXPECT_EQ(r.writes[0].value->type(), c.kind) << c.value;
  }
}

}  // namespace
