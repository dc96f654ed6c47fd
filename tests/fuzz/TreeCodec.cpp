// TreeCodec.cpp: the decoder as it was before it read frames in one pass,
// through a whole nlohmann::json document, with the key check of that time;
// the differential fuzz target holds the library's decoder to it. Kept as it
// was but for its namespace, with only the encoders that went through a
// document, so that a difference is the new reader's, not a retelling's.
#include "TreeCodec.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace tree_codec {

using zelto::RemoteWrite;
using zelto::Value;
using namespace zelto::net;

namespace {

using json = nlohmann::json;

// Output is compact, on one line, with non-ASCII text left as raw UTF-8. The replace handler
// matters because names, keys and messages may hold ill-formed UTF-8: dump() would throw on it by
// default, while here U+FFFD is written instead.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The parameters come in another order than WireError's fields (code, key, message, id), so that
// the key, which only errors about one entry have, can be left out.
WireError MakeError(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt,
                    std::string key = {}) {
  return WireError{std::string(code), std::move(key), std::move(message), id};
}

// The member `name` of an object, or null when missing.
const json* Member(const json& object, const char* name) {
  // When a frame repeats a member, the parsed document holds the last one, so that is the one
  // found. The pointer points into `object` and is good only as long as that document lives.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer id: absent is fine, anything but an integer is not.
bool ReadId(const json& object, std::optional<int64_t>* id) {
  // Only a missing member counts as absent: "id": null is present, is no integer, and so is
  // refused.
  const json* member = Member(object, "id");
  if (member == nullptr) return true;
  // is_number_integer() is true for unsigned numbers as well, and the parser stores every
  // non-negative integer as unsigned. So -7 is taken here and 7 by the next branch.
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    *id = member->get<int64_t>();
    return true;
  }
  // The bound keeps the cast from wrapping: 9223372036854775807 passes, 9223372036854775808 does
  // not. An integer too large even for uint64_t is parsed as a floating-point number and fails
  // both branches, as 1.0 does.
  if (member->is_number_unsigned() &&
      member->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *id = static_cast<int64_t>(member->get<uint64_t>());
    return true;
  }
  return false;
}

// "U+202E".
std::string CodePointName(char32_t c) {
  // Room for the longest result: "U+", eight hex digits and the terminator make 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// Returns the reason for refusing the key, or nullopt when it is acceptable. The first failing
// check decides the message, so their order is part of the result. The length check comes before
// the scan, which therefore never walks more than maxKeyBytes bytes. A key of just "/" passes the
// first checks and is refused for its empty last segment.
std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes) {
  if (key.empty()) return std::string("the key is empty");
  if (key.front() != '/') return std::string("the key must start with '/'");
  if (key.size() > maxKeyBytes) return "the key is longer than " + std::to_string(maxKeyBytes) + " bytes";
  // "//ostrel/x" or "/ostrel/x/" would show as the host's "/ostrel/x" wherever
  // a key is shown as a path of names.
  if (key.back() == '/') return std::string("the key ends with '/': its last segment is empty");
  // The loop has no increment of its own: NextUtf8 moves pos past the character it read. The start
  // is kept in `at` for the message.
  for (size_t pos = 0; pos < key.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(key, &pos);
    if (!c) return "the key is not valid UTF-8 (at byte " + std::to_string(at) + ")";
    // pos already stands on the byte after the slash. In "/a//b" the slash at byte 2 leaves pos at
    // 3, where the second slash is found.
    if (*c == '/' && pos < key.size() && key[pos] == '/')
      return std::string("the key holds an empty segment (\"//\")");
    switch (UnsafeCharOf(*c)) {
      case UnsafeChar::kControl:
        return "the key holds the control character " + CodePointName(*c);
      case UnsafeChar::kBidi:
        return "the key holds the bidirectional control " + CodePointName(*c);
      case UnsafeChar::kInvisible:
        return "the key holds the invisible character " + CodePointName(*c);
      case UnsafeChar::kNone:
        break;
    }
  }
  return std::nullopt;
}

// A double as the protocol carries it, alone or in an array: a number or one
// of the three strings of the non-finite values.
std::optional<double> JsonToDouble(const json& v) {
  // Integers are converted as well: 3 gives 3.0, and one beyond 2^53 may be rounded to a
  // neighbouring double.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // The spelling must match exactly: "nan", "+Infinity" or a quoted number such as "1.5" gives
    // nullopt.
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Why an array cannot be a value: not an array, or longer than allowed (then
// *code is too_many_elements).
bool CheckArray(const json& v, const char* kind, size_t maxElements, std::string* why,
                std::string_view* code) {
  // *code is left alone here, so the bad_value that JsonToValue set beforehand stands.
  if (!v.is_array()) {
    *why = std::string("a ") + kind + " value must be a JSON array";
    return false;
  }
  // The limit is inclusive: with maxElements 2, two elements pass and three do not. As the callers
  // look at elements only afterwards, an overlong array is reported as such even when its elements
  // are wrong too.
  if (v.size() > maxElements) {
    *why = "more than " + std::to_string(maxElements) + " elements in one array";
    *code = code::kTooManyElements;
    return false;
  }
  return true;
}

// The value of `kind` held in `v`, or null with the reason in *why and the
// error's code in *code (bad_value unless said otherwise).
std::shared_ptr<Value> JsonToValue(ZELTO_Type kind, const json& v, const CodecLimits& limits,
                                   std::string* why, std::string_view* code) {
  *code = code::kBadValue;
  switch (kind) {
    case ZELTO_BOOLEAN:
      if (v.is_boolean()) return Value::MakeBoolean(v.get<bool>());
      *why = "a boolean value must be true or false";
      return nullptr;
    case ZELTO_DOUBLE:
      if (auto d = JsonToDouble(v)) return Value::MakeDouble(*d);
      *why = "a double value must be a number, \"NaN\", \"Infinity\" or \"-Infinity\"";
      return nullptr;
    case ZELTO_STRING:
      if (!v.is_string()) {
        *why = "a string value must be a JSON string";
        return nullptr;
      }
      if (v.get_ref<const std::string&>().size() > limits.maxStringBytes) {
        *why = "string value longer than " + std::to_string(limits.maxStringBytes) + " bytes";
        return nullptr;
      }
      return Value::MakeString(v.get<std::string>());
    case ZELTO_BOOLEAN_ARRAY: {
      if (!CheckArray(v, "boolean[]", limits.maxArrayElements, why, code)) return nullptr;
      std::vector<int> out;
      out.reserve(v.size());
      for (const json& e : v) {
        // One wrong element refuses the whole array. Each element before it was pushed, so
        // out.size() is its zero-based index: [true, 1] is refused for element 1.
        if (!e.is_boolean()) {
          *why = "element " + std::to_string(out.size()) + " of a boolean[] value is not true or false";
          return nullptr;
        }
        out.push_back(e.get<bool>() ? 1 : 0);
      }
      return Value::MakeBooleanArray(std::move(out));
    }
    case ZELTO_DOUBLE_ARRAY: {
      if (!CheckArray(v, "double[]", limits.maxArrayElements, why, code)) return nullptr;
      std::vector<double> out;
      out.reserve(v.size());
      for (const json& e : v) {
        const auto d = JsonToDouble(e);
        if (!d) {
          *why = "element " + std::to_string(out.size()) +
                 " of a double[] value is not a number, \"NaN\", \"Infinity\" or \"-Infinity\"";
          return nullptr;
        }
        out.push_back(*d);
      }
      return Value::MakeDoubleArray(std::move(out));
    }
    // ZELTO_UNASSIGNED ends here. DecodeSetEntry rules it out beforehand, but ServerEntryValue and
    // DecodeValueText pass their kind on unchecked and rely on this null.
    default:
      *why = "unknown kind";
      return nullptr;
  }
}

// One entry of a set. On success fills *write; else returns the error.
std::optional<WireError> DecodeSetEntry(const json& e, size_t index, const CodecLimits& limits,
                                        std::optional<int64_t> id, RemoteWrite* write) {
  // Checks run in the order object, key, kind, value and stop at the first failure, so an entry
  // yields at most one error. Once the key is known to be a string, each error carries it, even
  // when the key itself is what was refused.
  const std::string where = "entry " + std::to_string(index);
  if (!e.is_object()) return MakeError(code::kNotObject, where + " is not an object", id);
  const json* key = Member(e, "key");
  if (key == nullptr) return MakeError(code::kMissingField, where + " has no key", id);
  if (!key->is_string()) return MakeError(code::kBadKey, where + ": the key must be a string", id);
  const std::string& k = key->get_ref<const std::string&>();
  if (auto why = CheckKey(k, limits.maxKeyBytes)) return MakeError(code::kBadKey, *why, id, k);
  const json* kind = Member(e, "kind");
  if (kind == nullptr) return MakeError(code::kMissingField, where + " has no kind", id, k);
  // A kind that is not a string is folded into ZELTO_UNASSIGNED, so it gets the same bad_kind
  // error as an unknown name.
  ZELTO_Type type = kind->is_string() ? KindFromName(kind->get_ref<const std::string&>()) : ZELTO_UNASSIGNED;
  if (type == ZELTO_UNASSIGNED)
    return MakeError(code::kBadKind,
                     "kind must be \"boolean\", \"double\", \"string\", \"boolean[]\" or \"double[]\"", id,
                     k);
  const json* value = Member(e, "value");
  if (value == nullptr) return MakeError(code::kMissingField, where + " has no value", id, k);
  std::string why;
  // Set by JsonToValue before anything else, so it can be read whenever that returns null.
  std::string_view errorCode;
  auto v = JsonToValue(type, *value, limits, &why, &errorCode);
  if (!v) return MakeError(errorCode, why, id, k);
  // *write is touched only after every check has passed. The key is copied because k refers into
  // the document.
  write->key = k;
  write->value = std::move(v);
  return std::nullopt;
}

// The value of one entry the server sent, or null when it cannot be used
// (a bad kind or value, or a key that is not a path). Keys are not held to
// CheckKey: the server's own writes are never checked, and a mirror must hold
// all the server holds; whoever shows them escapes them, as the CLI does.
std::shared_ptr<const Value> ServerEntryValue(const json& key, const json& kind, const json& value) {
  // get_ref below throws on a value of another type, so this test has to come first.
  if (!key.is_string() || !kind.is_string()) return nullptr;
  // Only these two limits are raised, as JsonToValue reads no others.
  CodecLimits unbounded;
  unbounded.maxStringBytes = std::numeric_limits<size_t>::max();
  unbounded.maxArrayElements = std::numeric_limits<size_t>::max();
  std::string why;
  std::string_view code;
  auto v = JsonToValue(KindFromName(kind.get_ref<const std::string&>()), value, unbounded, &why, &code);
  const std::string& k = key.get_ref<const std::string&>();
  // The empty test must precede front(), which needs at least one character.
  if (!v || k.empty() || k.front() != '/') return nullptr;
  return v;
}

// Refuses a whole message: the result is kInvalid, holds exactly one error and no writes. The id,
// when known, is put both on the message and on the error.
ClientMessage Refuse(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt) {
  ClientMessage m;
  m.type = ClientMessageType::kInvalid;
  m.id = id;
  m.errors.push_back(MakeError(code, std::move(message), id));
  return m;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // Steps back from the cut while it falls on a continuation byte (10xxxxxx). For "aé", bytes 61
  // C3 A9, and n = 2, s[2] is A9, so end drops to 1 and "a" is left. Reading s[end] is in range
  // because s is longer than n.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::shared_ptr<Value> DecodeValueText(ZELTO_Type kind, std::string_view text, const CodecLimits& limits,
                                       std::string* why) {
  // Without exceptions a syntax error gives a discarded value, which must be tested for before
  // use. Text left over after the value is a syntax error too.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *why = "not valid JSON";
    return nullptr;
  }
  // JsonToValue needs somewhere to put its code; this caller is given only the reason.
  std::string_view code;
  return JsonToValue(kind, doc, limits, why, &code);
}

// Faults of the message as a whole go through Refuse and end decoding, while a fault in one entry
// of a set is collected in errors and the other entries still count.
ClientMessage DecodeClientMessage(std::string_view text, const CodecLimits& limits) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Refuse(code::kBadJson, "the frame is not valid JSON");
  if (!doc.is_object()) return Refuse(code::kNotObject, "a message must be a JSON object");

  std::optional<int64_t> id;
  // Read ahead of the type so that every later refusal can carry the id. When the id itself is
  // bad, the refusal has none.
  if (!ReadId(doc, &id)) return Refuse(code::kBadValue, "id must be an integer");

  const json* type = Member(doc, "type");
  if (type == nullptr) return Refuse(code::kMissingField, "the message has no type", id);
  if (!type->is_string()) return Refuse(code::kUnknownType, "type must be a string", id);
  const std::string& t = type->get_ref<const std::string&>();

  ClientMessage m;
  m.id = id;
  if (t == "hello") {
    m.type = ClientMessageType::kHello;
    // A version or name of the wrong type is passed over without an error, and the field keeps its
    // default; so is a token.
    if (const json* v = Member(doc, "version"); v != nullptr && v->is_number_integer())
      m.version = v->get<int64_t>();
    if (const json* n = Member(doc, "name"); n != nullptr && n->is_string()) {
      // It ends up in log lines on the operator's terminal: no control
      // sequences, no line breaks, nothing that reorders or hides text.
      const std::string cut = CutUtf8(n->get_ref<const std::string&>(), limits.maxNameBytes);
      for (size_t pos = 0; pos < cut.size();) {
        const size_t at = pos;
        const std::optional<char32_t> c = NextUtf8(cut, &pos);
        if (!c || UnsafeCharOf(*c) != UnsafeChar::kNone) {
          m.name += '?';
        } else {
          m.name.append(cut, at, pos - at);
        }
      }
    }
    if (const json* tok = Member(doc, "token"); tok != nullptr && tok->is_string())
      m.token = tok->get<std::string>();
    if (const json* console = Member(doc, "console"); console != nullptr) {
      if (console->is_boolean()) {
        m.console = console->get<bool>();
      } else {
        // Unlike the other fields, a wrong console is reported, yet the message stays a kHello
        // with its remaining fields filled.
        m.errors.push_back(MakeError(code::kBadValue, "console must be true or false", id));
      }
    }
    return m;
  }
  if (t == "ping") {
    m.type = ClientMessageType::kPing;
    return m;
  }
  // The type is cut to 64 bytes so that the error does not echo a name of arbitrary length.
  if (t != "set") return Refuse(code::kUnknownType, "unknown message type \"" + CutUtf8(t, 64) + "\"", id);

  const json* entries = Member(doc, "entries");
  if (entries == nullptr) return Refuse(code::kMissingField, "a set needs entries", id);
  if (!entries->is_array()) return Refuse(code::kMissingField, "entries must be an array", id);
  // Tested before any entry is decoded: a set over the limit is refused whole, with no writes from
  // its first entries.
  if (entries->size() > limits.maxEntriesPerMessage)
    return Refuse(code::kTooManyEntries,
                  "more than " + std::to_string(limits.maxEntriesPerMessage) + " entries in one message", id);

  m.type = ClientMessageType::kSet;
  // Counts the entries received, good and bad; after the loop it equals writes.size() +
  // errors.size().
  m.entryCount = entries->size();
  m.writes.reserve(entries->size());
  size_t index = 0;
  for (const json& e : *entries) {
    RemoteWrite write;
    // index advances for failed entries too, so "entry 2" is the third element of the frame
    // whatever happened to the first two.
    if (auto error = DecodeSetEntry(e, index++, limits, id, &write)) {
      m.errors.push_back(std::move(*error));
    } else {
      m.writes.push_back(std::move(write));
    }
  }
  // Still a kSet when every entry failed. Writes keep the frame's order, and a key that occurs
  // twice gives two writes.
  return m;
}

// More lenient than the client side: a frame that cannot be used sets `problem`, while a bad entry
// is only counted in `skipped` and the rest is kept.
ServerMessage DecodeServerMessage(std::string_view text) {
  ServerMessage m;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    m.problem = "the frame is not a JSON object";
    return m;
  }
  const json* type = Member(doc, "type");
  if (type == nullptr || !type->is_string()) {
    m.problem = "the message has no type";
    return m;
  }
  const std::string& t = type->get_ref<const std::string&>();
  // An unusable id counts as absent and does not spoil the message.
  if (!ReadId(doc, &m.id)) m.id.reset();

  if (t == "snapshot" || t == "update") {
    const json* entries = Member(doc, "entries");
    if (entries == nullptr || !entries->is_array()) {
      m.problem = t + " without entries";
      return m;
    }
    m.entries.reserve(entries->size());
    for (const json& e : *entries) {
      const json* key = e.is_object() ? Member(e, "key") : nullptr;
      const json* kind = e.is_object() ? Member(e, "kind") : nullptr;
      const json* value = e.is_object() ? Member(e, "value") : nullptr;
      // Checked here because key->get below, like get_ref in ServerEntryValue, needs a string.
      if (key == nullptr || kind == nullptr || value == nullptr || !key->is_string() || !kind->is_string()) {
        ++m.skipped;
        continue;
      }
      auto v = ServerEntryValue(*key, *kind, *value);
      if (!v) {
        ++m.skipped;
        continue;
      }
      // Only a literal true marks the entry as own; a missing member or another type reads as
      // false.
      const json* own = Member(e, "own");
      m.entries.push_back(WireEntry{key->get<std::string>(), std::move(v),
                                    own != nullptr && own->is_boolean() && own->get<bool>()});
    }
    // Set last, so a snapshot or update without usable entries returns above with the default type
    // and its `problem`.
    m.type = t == "snapshot" ? ServerMessageType::kSnapshot : ServerMessageType::kUpdate;
    return m;
  }
  if (t == "ack") {
    m.type = ServerMessageType::kAck;
    if (const json* a = Member(doc, "applied"); a != nullptr && a->is_number_integer())
      m.applied = a->get<int64_t>();
    if (const json* r = Member(doc, "refused"); r != nullptr && r->is_number_integer())
      m.refused = r->get<int64_t>();
    // Settled entries are optional: without a list the ack stands, whereas a snapshot without
    // entries is a problem.
    if (const json* list = Member(doc, "settled"); list != nullptr && list->is_array()) {
      for (const json& e : *list) {
        const json* key = e.is_object() ? Member(e, "key") : nullptr;
        const json* kind = e.is_object() ? Member(e, "kind") : nullptr;
        const json* value = e.is_object() ? Member(e, "value") : nullptr;
        auto v = key && kind && value && key->is_string() && kind->is_string()
                     ? ServerEntryValue(*key, *kind, *value)
                     : nullptr;
        if (!v) {
          ++m.skipped;
          continue;
        }
        // A missing reason does not cost the entry; it is kept with an empty one.
        const json* reason = Member(e, "reason");
        m.settled.push_back(
            SettledEntry{key->get<std::string>(), std::move(v),
                         reason != nullptr && reason->is_string() ? reason->get<std::string>() : ""});
      }
    }
    return m;
  }
  if (t == "pong") {
    m.type = ServerMessageType::kPong;
    return m;
  }
  if (t == "error") {
    m.type = ServerMessageType::kError;
    // A field that is missing or not a string reads as empty, so an error frame is accepted even
    // without a code.
    auto str = [&](const char* name) {
      const json* s = Member(doc, name);
      return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
    };
    m.error.code = str("code");
    m.error.key = str("key");
    m.error.message = str("message");
    m.error.id = m.id;
    return m;
  }
  m.problem = "unknown message type \"" + CutUtf8(t, 64) + "\"";
  return m;
}

std::string EncodeHello(std::string_view name, std::string_view token, bool console) {
  json j = {{"type", "hello"}, {"version", kProtocolVersion}};
  // Empty fields are left out of the frame instead of being sent as empty strings.
  if (!name.empty()) j["name"] = name;
  if (!token.empty()) j["token"] = token;
  if (console) j["console"] = true;
  return Dump(j);
}

std::string EncodePing(int64_t id) { return Dump(json{{"type", "ping"}, {"id", id}}); }

std::string EncodePong(std::optional<int64_t> id) {
  // The double braces matter: a list whose elements are all pairs starting with a string becomes
  // an object, here {"type":"pong"}.
  json j = {{"type", "pong"}};
  // Without an id the member is left out, not written as null, which ReadId would refuse.
  if (id) j["id"] = *id;
  return Dump(j);
}

// code and message are written even when empty, id and key only when present. DecodeServerMessage
// reads a missing key back as empty, so leaving it out loses nothing.
std::string EncodeError(const WireError& error) {
  json j = {{"type", "error"}};
  if (error.id) j["id"] = *error.id;
  if (!error.key.empty()) j["key"] = error.key;
  j["code"] = error.code;
  j["message"] = error.message;
  return Dump(j);
}

}  // namespace tree_codec
