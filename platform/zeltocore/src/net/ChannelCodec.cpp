// ChannelCodec.cpp: JSON decoding and encoding of the channel protocol.
//
// As in MessageDecoder.cpp, a frame is judged only once its whole text has
// been read and found to be JSON; a member that repeats counts last. A
// parameter's kind comes from its JSON value (or the protocol's type hint),
// and the value is then read as that kind by the reader our own sets use.
#include "net/ChannelCodec.h"

#include <cmath>

#include "net/JsonReader.h"
#include "net/JsonWriter.h"
#include "net/TextRules.h"
#include "net/ValueReader.h"
#include "net/ValueText.h"

namespace zelto::net::channel {

namespace {

namespace jw = json_writer;

// Starts from a fresh Request, so a refusal carries only the op and the problem: an id or a list
// decoded before the fault was found is dropped with the rest.
Request Invalid(std::string problem) {
  Request r;
  r.op = Op::kInvalid;
  r.problem = std::move(problem);
  return r;
}

// Takes 0 to 4294967295; 4294967296 gives null. A value that is not a number is left unread, so
// callers rely on ReadObject and ReadArray to step over it.
std::optional<uint32_t> ReadU32(JsonReader& r) {
  if (r.Peek() != JsonType::kNumber) return std::nullopt;
  const auto n = NumberToUint64(r.ReadNumber());
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// An array of strings into *out; false when it is not one or holds more
// than `max`.
bool ReadNames(JsonReader& r, size_t max, std::vector<std::string>* out, std::string* scratch) {
  // Cleared first so that a repeated member replaces the earlier list instead of adding to it.
  out->clear();
  if (r.Peek() != JsonType::kArray) return false;
  bool ok = true;
  r.ReadArray([&] {
    // The size is tested before the append, so *out never exceeds max: with max 2, a third string
    // only sets ok to false. Strings after a bad element may still be stored, so *out means
    // nothing when the result is false.
    if (r.Peek() != JsonType::kString || out->size() >= max) {
      ok = false;
      return;
    }
    out->emplace_back(r.ReadString(scratch));
  });
  return ok;
}

// The kind a parameter's value asks for, from its first token (and the
// first element of an array) and the type hint; unassigned when it is of no
// kind of the table.
ZELTO_Type KindOfValue(std::string_view valueText, std::string_view hint, ZELTO_Type current) {
  // A hint decides alone, before the value is looked at: "NaN" with float64 is a double even for a
  // new key. Whether the value fits the kind is left to ReadValue.
  if (hint == "float64") return ZELTO_DOUBLE;
  if (hint == "float64_array") return ZELTO_DOUBLE_ARRAY;
  JsonReader r(valueText);
  switch (r.Peek()) {
    case JsonType::kTrue:
    case JsonType::kFalse:
      return ZELTO_BOOLEAN;
    case JsonType::kNumber:
      return ZELTO_DOUBLE;
    case JsonType::kString:
      // The same text gives two kinds: "NaN" written to a key that holds a double stays a double,
      // while for any other key it becomes a string.
      return current == ZELTO_DOUBLE ? ZELTO_DOUBLE : ZELTO_STRING;  // "NaN" for a double
    case JsonType::kArray: {
      // Only the first element picks the array kind: [true, 1] is taken for booleans and ["NaN"]
      // for doubles. Elements that do not fit are for ReadValue to judge. This stays unassigned
      // only when the array is empty.
      ZELTO_Type element = ZELTO_UNASSIGNED;
      bool first = true;
      r.ReadArray([&] {
        if (!first) return;  // the rest is read as the kind decides
        first = false;
        const JsonType t = r.Peek();
        element = (t == JsonType::kTrue || t == JsonType::kFalse) ? ZELTO_BOOLEAN_ARRAY : ZELTO_DOUBLE_ARRAY;
      });
      if (element != ZELTO_UNASSIGNED) return element;
      // Reached by [] alone. A key holding a boolean array keeps that kind; any other key, new
      // ones included, gets a double array.
      return current == ZELTO_BOOLEAN_ARRAY ? ZELTO_BOOLEAN_ARRAY : ZELTO_DOUBLE_ARRAY;
    }
    default:
      return ZELTO_UNASSIGNED;
  }
}

// What one parameter object held. Members may come in any order and repeat, so they are gathered
// here first and judged after the object ends. valueText is a view, so the text it points into
// must outlive this struct.
struct ParameterFields {
  bool hasName = false;
  bool nameIsString = false;
  std::string name;
  bool hasValue = false;
  std::string_view valueText;
  std::string hint;
};

// One parameter of setParameters: a write, or the error that refuses it.
std::optional<WireError> ReadParameter(JsonReader& r, size_t index, const CodecLimits& limits,
                                       const KindOf& kindOf, RemoteWrite* write, std::string* name,
                                       std::string* scratch) {
  // The index counts from zero, so the first element is reported as "parameter 0".
  const std::string which = "parameter " + std::to_string(index);
  if (r.Peek() != JsonType::kObject) {
    r.Skip();
    return WireError{std::string(code::kNotObject), {}, which + " is not an object", std::nullopt};
  }
  ParameterFields f;
  r.ReadObject([&](std::string_view member) {
    if (member == "name") {
      f.hasName = true;
      f.nameIsString = r.Peek() == JsonType::kString;
      // A name that is not a string also empties f.name, so one from an earlier duplicate member
      // does not linger.
      f.name = f.nameIsString ? std::string(r.ReadString(scratch)) : std::string();
    } else if (member == "value") {
      // The value is only marked off here, because its kind depends on the name and type, which
      // may follow it, as in {"value":"NaN","type":"float64","name":"a"}.
      const size_t start = r.Offset();
      r.Skip();
      f.hasValue = true;
      f.valueText = r.Since(start);
    } else if (member == "type") {
      // "?" marks a type that is not a string. It is no accepted hint, so the parameter is refused
      // below; an empty string would pass as no hint at all.
      f.hint = r.Peek() == JsonType::kString ? std::string(r.ReadString(scratch)) : std::string("?");
    }
  });
  // Null here does not mean success: *write is still unset, so the caller must test r.Failed()
  // before keeping it.
  if (r.Failed()) return std::nullopt;  // the frame is refused whole
  if (!f.hasName)
    return WireError{std::string(code::kMissingField), {}, which + " has no name", std::nullopt};
  if (!f.nameIsString)
    return WireError{std::string(code::kBadKey), {}, which + ": the name must be a string", std::nullopt};
  *name = f.name;
  // *name is set just before this check, so from here on a refusal still tells the caller which
  // parameter was meant. The errors above leave it empty.
  if (auto why = CheckKey(f.name, limits.maxKeyBytes))
    return WireError{std::string(code::kBadKey), f.name, *why, std::nullopt};
  if (!f.hasValue)
    return WireError{std::string(code::kMissingField), f.name, which + " has no value", std::nullopt};
  if (!f.hint.empty() && f.hint != "float64" && f.hint != "float64_array")
    return WireError{std::string(code::kBadValue), f.name,
                     "type must be float64 or float64_array (byte arrays are not kept)", std::nullopt};
  // kindOf may be an empty function, and calling one would throw; without it the key counts as
  // holding nothing.
  const ZELTO_Type kind = KindOfValue(f.valueText, f.hint, kindOf ? kindOf(f.name) : ZELTO_UNASSIGNED);
  if (kind == ZELTO_UNASSIGNED)
    return WireError{std::string(code::kBadValue), f.name,
                     "a value must be a boolean, a number, a string or an array of booleans or numbers",
                     std::nullopt};
  // A second reader runs over the marked text alone, now that the kind is known; r has already
  // moved past the value.
  JsonReader again(f.valueText);
  ValueRead read = ReadValue(again, kind, limits, scratch);
  if (!read.value) return WireError{std::string(read.code), f.name, std::move(read.why), std::nullopt};
  write->key = f.name;
  write->value = std::move(read.value);
  return std::nullopt;
}

// Names match exactly, letter case included. Known operations that are not offered get their own
// result, so that DecodeRequest can return them by name instead of refusing the frame as invalid.
Op OpOf(std::string_view name) {
  if (name == "subscribe") return Op::kSubscribe;
  if (name == "unsubscribe") return Op::kUnsubscribe;
  if (name == "getParameters") return Op::kGetParameters;
  if (name == "setParameters") return Op::kSetParameters;
  if (name == "subscribeParameterUpdates") return Op::kSubscribeParameters;
  if (name == "unsubscribeParameterUpdates") return Op::kUnsubscribeParameters;
  if (name == "advertise" || name == "unadvertise" || name == "subscribeConnectionGraph" ||
      name == "unsubscribeConnectionGraph" || name == "fetchAsset")
    return Op::kUnsupported;
  return Op::kInvalid;
}

}  // namespace

bool OffersSubprotocol(std::string_view header) {
  size_t start = 0;
  // The test is <= so that an empty header or the empty item after a trailing comma still gets its
  // pass. The last item sets start to size + 1, which ends the loop.
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // The whole trimmed item must match, letter case included; a longer name that merely contains
    // the subprotocol does not count.
    if (item == kSubprotocol) return true;
    start = end + 1;
  }
  return false;
}

// Reads every member in one pass and records only whether each was there and well formed, since op
// may come last. The op then picks which of those flags matter: a malformed subscriptions member
// does not spoil a getParameters frame.
Request DecodeRequest(std::string_view text, const CodecLimits& limits, const KindOf& kindOf) {
  JsonReader r(text);
  if (r.Peek() != JsonType::kObject) {
    // Read to the end to tell two refusals apart: [1] is sound JSON but no object, while [1 is not
    // JSON.
    r.Skip();
    return Invalid(r.AtEnd() ? "a message must be a JSON object" : "the frame is not valid JSON");
  }
  std::string scratch;
  std::optional<std::string> op;
  Request out;
  bool idBad = false;
  bool subscriptionsBad = false, idsBad = false, namesBad = false, parametersBad = false;
  bool hasSubscriptions = false, hasIds = false, hasNames = false, hasParameters = false;
  size_t parameterCount = 0;
  // One parameterNames reader serves reading and subscribing, so its cap is the larger of the two
  // limits.
  const size_t maxNames = std::max(limits.maxEntriesPerMessage, kMaxSubscriptions);

  r.ReadObject([&](std::string_view member) {
    if (member == "op") {
      // An op that is not a string becomes an empty one, which is later refused as unknown, not as
      // missing.
      op = r.Peek() == JsonType::kString ? std::optional<std::string>(r.ReadString(&scratch)) : std::string();
    } else if (member == "id") {
      idBad = r.Peek() != JsonType::kString;
      out.id = idBad ? std::nullopt : std::optional<std::string>(r.ReadString(&scratch));
    } else if (member == "subscriptions") {
      hasSubscriptions = true;
      subscriptionsBad = r.Peek() != JsonType::kArray;
      out.subscriptions.clear();
      if (subscriptionsBad) return;
      r.ReadArray([&] {
        // Entries past the cap are not stored, so an oversized list costs no more memory than a
        // full one; the flag then refuses the whole subscribe.
        if (r.Peek() != JsonType::kObject || out.subscriptions.size() >= kMaxSubscriptions) {
          subscriptionsBad = true;
          return;
        }
        // Optionals, not zeros, because 0 is a valid id. They are new for each element, so one
        // entry's id cannot complete the next.
        std::optional<uint32_t> id, channel;
        r.ReadObject([&](std::string_view m) {
          if (m == "id") id = ReadU32(r);
          if (m == "channelId") channel = ReadU32(r);
        });
        if (!id || !channel) {
          subscriptionsBad = true;
          return;
        }
        out.subscriptions.push_back({*id, *channel});
      });
    } else if (member == "subscriptionIds") {
      hasIds = true;
      idsBad = r.Peek() != JsonType::kArray;
      out.subscriptionIds.clear();
      if (idsBad) return;
      r.ReadArray([&] {
        auto id = ReadU32(r);
        if (!id || out.subscriptionIds.size() >= kMaxSubscriptions) {
          idsBad = true;
          return;
        }
        out.subscriptionIds.push_back(*id);
      });
    } else if (member == "parameterNames") {
      hasNames = true;
      namesBad = !ReadNames(r, maxNames, &out.names, &scratch);
    } else if (member == "parameters") {
      hasParameters = true;
      parametersBad = r.Peek() != JsonType::kArray;
      // A repeated parameters member starts over: writes, errors and the count are reset together,
      // or the count would include elements of the earlier array.
      out.writes.clear();
      out.errors.clear();
      parameterCount = 0;
      if (parametersBad) return;
      std::vector<std::string> names;
      r.ReadArray([&] {
        // Past the limit the message is refused whole: the rest is only checked.
        if (++parameterCount > limits.maxEntriesPerMessage) return;
        // With a limit of 2, the third element raises the count to 3 and is not decoded. The count
        // is what refuses the message later, since writes and errors by then look like a full,
        // valid set.
        RemoteWrite write;
        std::string name;
        // A refused parameter does not stop the others: its error is kept and the next one is
        // read. The zero-based index names it in the message.
        if (auto error = ReadParameter(r, parameterCount - 1, limits, kindOf, &write, &name, &scratch)) {
          out.errors.push_back(std::move(*error));
        } else if (!r.Failed()) {
          // No error and a failed reader means broken JSON, so the write is unset and must not be
          // stored.
          out.writes.push_back(std::move(write));
        }
        // Added for good and refused parameters alike. The name is empty when the element was no
        // object or its name was missing, empty or not a string.
        if (!name.empty()) names.push_back(std::move(name));
      });
      out.names = std::move(names);
    }
  });
  // Comes before every other verdict, so a broken frame is reported as such even when its op or
  // lists are wrong too.
  if (!r.AtEnd()) return Invalid("the frame is not valid JSON");
  if (!op) return Invalid("a message must have an op");
  out.op = OpOf(*op);
  out.name = *op;
  if (out.op == Op::kInvalid) return Invalid("unknown op \"" + CleanName(*op, 64) + "\"");
  // Returned before the id and the lists are judged, so a malformed id does not hide that the
  // operation is not offered.
  if (out.op == Op::kUnsupported) return out;
  if (idBad) return Invalid("id must be a string");
  // Gives the refusal, or null when the member is there and well formed. Absence is tested first,
  // as the bad flag is only set when the member was seen.
  auto need = [&](bool has, bool bad, const char* member, const char* what) -> std::optional<Request> {
    if (!has) return Invalid(out.name + " needs " + member);
    if (bad) return Invalid(std::string(member) + " must be " + what);
    return std::nullopt;
  };
  std::optional<Request> refused;
  switch (out.op) {
    case Op::kSubscribe:
      refused = need(hasSubscriptions, subscriptionsBad, "subscriptions",
                     "an array of {id, channelId}, each a 32-bit unsigned integer");
      break;
    case Op::kUnsubscribe:
      refused = need(hasIds, idsBad, "subscriptionIds", "an array of 32-bit unsigned integers");
      break;
    case Op::kGetParameters:
    case Op::kSubscribeParameters:
    case Op::kUnsubscribeParameters:
      refused = need(hasNames, namesBad, "parameterNames", "an array of strings");
      break;
    case Op::kSetParameters:
      refused = need(hasParameters, parametersBad, "parameters", "an array");
      // Tested only when the member itself was accepted, so the first problem found is the one
      // reported. A message with exactly the limit passes.
      if (!refused && parameterCount > limits.maxEntriesPerMessage)
        refused = Invalid("at most " + std::to_string(limits.maxEntriesPerMessage) +
                          " parameters may be set in one message");
      break;
    default:
      break;
  }
  if (refused) return *refused;
  return out;
}

// why must not be null: each failure writes it, and success leaves it alone. An object is always
// taken for the {"value": ...} wrapper, which is unambiguous because no kind is written as an
// object.
std::shared_ptr<Value> DecodeMessageValue(std::string_view json, ZELTO_Type kind, const CodecLimits& limits,
                                          std::string* why) {
  std::string_view valueText = json;
  JsonReader r(json);
  if (r.Peek() == JsonType::kObject) {
    bool found = false;
    std::string scratch;
    r.ReadObject([&](std::string_view member) {
      if (member != "value") return;
      const size_t start = r.Offset();
      r.Skip();
      valueText = r.Since(start);
      found = true;
    });
    // The wrapper must be sound to its end before the marked value is used; a value repeated in it
    // counts last.
    if (!r.AtEnd()) {
      *why = "not valid JSON";
      return nullptr;
    }
    if (!found) {
      *why = "the message has no value member";
      return nullptr;
    }
  }
  // No current kind is known here, so "NaN" becomes a string and [] a double array. A caller that
  // expects a double must pass that kind.
  if (kind == ZELTO_UNASSIGNED) kind = KindOfValue(valueText, {}, ZELTO_UNASSIGNED);
  if (kind == ZELTO_UNASSIGNED) {
    *why = "the value is of no kind of the table";
    return nullptr;
  }
  JsonReader again(valueText);
  std::string scratch;
  ValueRead read = ReadValue(again, kind, limits, &scratch);
  // For a bare value this is the check that nothing follows it, as in 1 2. It comes before the
  // test of read.value, so leftover text wins over the reader's own reason.
  if (!again.AtEnd()) {
    *why = "not valid JSON";
    return nullptr;
  }
  if (!read.value) *why = std::move(read.why);
  return read.value;
}

// Builds the schema as text around the value's part; a boolean gives
// {"type":"object","properties":{"value":{"type":"boolean"}},"required":["value"]}. Numbers also
// allow strings because non-finite ones travel that way. A kind without a case gets {}, which
// accepts anything.
std::string SchemaOf(ZELTO_Type kind) {
  std::string value;
  switch (kind) {
    case ZELTO_BOOLEAN:
      value = R"({"type":"boolean"})";
      break;
    case ZELTO_DOUBLE:
      value =
          R"({"type":["number","string"],"description":"a number; NaN, Infinity and -Infinity as strings"})";
      break;
    case ZELTO_STRING:
      value = R"({"type":"string"})";
      break;
    case ZELTO_BOOLEAN_ARRAY:
      value = R"({"type":"array","items":{"type":"boolean"}})";
      break;
    case ZELTO_DOUBLE_ARRAY:
      value = R"({"type":"array","items":{"type":["number","string"]}})";
      break;
    default:
      value = "{}";
  }
  return R"({"type":"object","properties":{"value":)" + value + R"(},"required":["value"]})";
}

std::string SchemaNameOf(ZELTO_Type kind) {
  switch (kind) {
    case ZELTO_BOOLEAN_ARRAY:
      return "zelto.boolean_array";
    case ZELTO_DOUBLE_ARRAY:
      return "zelto.double_array";
    default:
      return "zelto." + std::string(KindName(kind));
  }
}

// Carries no type hint, unlike a parameter: the kind is told by the schema sent when the channel
// was advertised.
std::string EncodePayload(const Value& value) {
  std::string out = "{\"value\":";
  jw::AppendValue(out, value);
  out += '}';
  return out;
}

std::string EncodeServerInfo(std::string_view name, std::string_view sessionId) {
  std::string out = "{\"op\":\"serverInfo\",\"name\":";
  jw::AppendString(out, name);
  // The capabilities are fixed text that mirrors OpOf: the first covers getting and setting
  // parameters, the second subscribing to their updates. Change the two together, or clients will
  // be offered operations the decoder refuses.
  out +=
      ",\"capabilities\":[\"parameters\",\"parametersSubscribe\"],\"supportedEncodings\":[],"
      "\"metadata\":{},\"sessionId\":";
  jw::AppendString(out, sessionId);
  out += '}';
  return out;
}

std::string EncodeAdvertise(const std::vector<ChannelInfo>& channels) {
  std::string out = "{\"op\":\"advertise\",\"channels\":[";
  for (size_t i = 0; i < channels.size(); ++i) {
    const ChannelInfo& c = channels[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    jw::AppendInteger(out, c.id);
    out += ",\"topic\":";
    jw::AppendString(out, c.topic);
    out += ",\"encoding\":\"json\",\"schemaName\":";
    jw::AppendString(out, SchemaNameOf(c.kind));
    out += ",\"schemaEncoding\":\"jsonschema\",\"schema\":";
    // The schema goes in as a JSON string, so its own quotes are escaped; a client parses the
    // field a second time to get the object.
    jw::AppendString(out, SchemaOf(c.kind));
    out += '}';
  }
  out += "]}";
  return out;
}

std::string EncodeUnadvertise(const std::vector<uint32_t>& channelIds) {
  std::string out = "{\"op\":\"unadvertise\",\"channelIds\":[";
  for (size_t i = 0; i < channelIds.size(); ++i) {
    if (i > 0) out += ',';
    jw::AppendInteger(out, channelIds[i]);
  }
  out += "]}";
  return out;
}

std::string EncodeStatus(Level level, std::string_view message, const std::optional<std::string>& id) {
  std::string out = "{\"op\":\"status\",\"level\":";
  // The enum's numbers go on the wire as they are, so renumbering Level changes what clients see.
  jw::AppendInteger(out, static_cast<int>(level));
  out += ",\"message\":";
  jw::AppendString(out, message);
  if (id) {
    out += ",\"id\":";
    jw::AppendString(out, *id);
  }
  out += '}';
  return out;
}

std::string EncodeParameterValues(const std::vector<EntryInfo>& parameters,
                                  const std::optional<std::string>& id) {
  std::string out = "{\"op\":\"parameterValues\",\"parameters\":[";
  // A flag, not the index, decides the comma: entries can be skipped, and if the first were, an
  // index test would put a comma right after the bracket.
  bool first = true;
  for (const EntryInfo& p : parameters) {
    if (!p.value || p.value->type() == ZELTO_UNASSIGNED) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    jw::AppendString(out, p.name);
    out += ",\"value\":";
    jw::AppendValue(out, *p.value);
    // The hint tells a reader that 1.0 is a double; a non-finite one goes
    // as the protocol's string, with no hint to contradict it.
    if (p.value->type() == ZELTO_DOUBLE && std::isfinite(p.value->GetDouble()))
      out += ",\"type\":\"float64\"";
    if (p.value->type() == ZELTO_DOUBLE_ARRAY) {
      // One non-finite element drops the hint for the whole array: [1, 2] has it, 1 with a NaN
      // does not. An empty array keeps it, which tells the reader that [] holds doubles.
      bool finite = true;
      for (double d : p.value->GetDoubleArray()) finite = finite && std::isfinite(d);
      if (finite) out += ",\"type\":\"float64_array\"";
    }
    out += '}';
  }
  out += ']';
  if (id) {
    out += ",\"id\":";
    jw::AppendString(out, *id);
  }
  out += '}';
  return out;
}

std::string EncodeMessageData(uint32_t subscriptionId, uint64_t timeNs, std::string_view payload) {
  std::string out;
  // 13 is the header: 1 byte of opcode, 4 of subscription and 8 of time.
  out.reserve(13 + payload.size());
  out += '\x01';
  // Shifting out the low byte first gives the same order on any machine: subscription 258 (0x0102)
  // goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((subscriptionId >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((timeNs >> (8 * i)) & 0xff);
  out += payload;
  return out;
}

}  // namespace zelto::net::channel
