// MessageCodec.cpp: JSON decoding and encoding of protocol messages.
//
// Every lookup into a parsed document checks the type first; nothing here
// throws on bad input (the parser runs with exceptions off, writers replace
// ill-formed UTF-8). Finite doubles keep their exact bits both ways: the
// writer emits the shortest round-trip form, the reader uses strtod. The
// frames sent most (set, snapshot, update, ack) are written directly
// (JsonWriter.h); the rare ones go through a document.
#include "net/MessageCodec.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "net/JsonWriter.h"

namespace zelto::net {

namespace {

using json = nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

WireError MakeError(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt,
                    std::string key = {}) {
  return WireError{std::string(code), std::move(key), std::move(message), id};
}

// The member `name` of an object, or null when missing.
const json* Member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer id: absent is fine, anything but an integer is not.
bool ReadId(const json& object, std::optional<int64_t>* id) {
  const json* member = Member(object, "id");
  if (member == nullptr) return true;
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    *id = member->get<int64_t>();
    return true;
  }
  if (member->is_number_unsigned() && member->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *id = static_cast<int64_t>(member->get<uint64_t>());
    return true;
  }
  return false;
}

bool Encodable(const std::shared_ptr<const Value>& value) {
  return value && (value->IsBoolean() || value->IsDouble() || value->IsString() || value->IsBooleanArray() ||
                   value->IsDoubleArray());
}

constexpr std::string_view kOwnMark = ",\"own\":true";

// {"key":...,"kind":...,"value":... without the closing brace, so that
// members can follow.
void AppendEntryBody(std::string& out, std::string_view key, const Value& value) {
  out += "{\"key\":";
  json_writer::AppendString(out, key);
  out += ",\"kind\":\"";
  out += KindName(value.type());
  out += "\",\"value\":";
  json_writer::AppendValue(out, value);
}

// The encodable entries of `items`, comma-separated: keyValue(item) gives the
// key and the value pointer, extra(out, item) appends members after "value".
template <typename Items, typename KeyValue, typename Extra>
void AppendEntries(std::string& out, const Items& items, KeyValue keyValue, Extra extra) {
  bool first = true;
  for (const auto& item : items) {
    const auto [key, value] = keyValue(item);
    if (!Encodable(*value)) continue;
    if (!first) out += ',';
    first = false;
    AppendEntryBody(out, key, **value);
    extra(out, item);
    out += '}';
  }
}

// A double as the protocol carries it, alone or in an array: a number or one
// of the three strings of the non-finite values.
std::optional<double> JsonToDouble(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Why an array cannot be a value: not an array, or longer than allowed (then
// *code is too_many_elements).
bool CheckArray(const json& v, const char* kind, size_t maxElements, std::string* why, std::string_view* code) {
  if (!v.is_array()) {
    *why = std::string("a ") + kind + " value must be a JSON array";
    return false;
  }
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
    default:
      *why = "unknown kind";
      return nullptr;
  }
}

// One entry of a set. On success fills *write; else returns the error.
std::optional<WireError> DecodeSetEntry(const json& e, size_t index, const CodecLimits& limits,
                                        std::optional<int64_t> id, RemoteWrite* write) {
  const std::string where = "entry " + std::to_string(index);
  if (!e.is_object()) return MakeError(code::kNotObject, where + " is not an object", id);
  const json* key = Member(e, "key");
  if (key == nullptr) return MakeError(code::kMissingField, where + " has no key", id);
  if (!key->is_string()) return MakeError(code::kBadKey, where + ": the key must be a string", id);
  const std::string& k = key->get_ref<const std::string&>();
  if (auto why = CheckKey(k, limits.maxKeyBytes)) return MakeError(code::kBadKey, *why, id, k);
  const json* kind = Member(e, "kind");
  if (kind == nullptr) return MakeError(code::kMissingField, where + " has no kind", id, k);
  ZELTO_Type type = kind->is_string() ? KindFromName(kind->get_ref<const std::string&>()) : ZELTO_UNASSIGNED;
  if (type == ZELTO_UNASSIGNED)
    return MakeError(code::kBadKind,
                     "kind must be \"boolean\", \"double\", \"string\", \"boolean[]\" or \"double[]\"", id, k);
  const json* value = Member(e, "value");
  if (value == nullptr) return MakeError(code::kMissingField, where + " has no value", id, k);
  std::string why;
  std::string_view errorCode;
  auto v = JsonToValue(type, *value, limits, &why, &errorCode);
  if (!v) return MakeError(errorCode, why, id, k);
  write->key = k;
  write->value = std::move(v);
  return std::nullopt;
}

// The value of one entry the server sent, or null when it cannot be used
// (a bad kind or value, or a key that is not a path). Keys are not held to
// CheckKey: the server's own writes are never checked, and a mirror must hold
// all the server holds; whoever shows them escapes them, as the CLI does.
std::shared_ptr<const Value> ServerEntryValue(const json& key, const json& kind, const json& value) {
  if (!key.is_string() || !kind.is_string()) return nullptr;
  CodecLimits unbounded;
  unbounded.maxStringBytes = std::numeric_limits<size_t>::max();
  unbounded.maxArrayElements = std::numeric_limits<size_t>::max();
  std::string why;
  std::string_view code;
  auto v = JsonToValue(KindFromName(kind.get_ref<const std::string&>()), value, unbounded, &why, &code);
  const std::string& k = key.get_ref<const std::string&>();
  if (!v || k.empty() || k.front() != '/') return nullptr;
  return v;
}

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
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// "U+202E".
std::string CodePointName(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

}  // namespace

std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes) {
  if (key.empty()) return std::string("the key is empty");
  if (key.front() != '/') return std::string("the key must start with '/'");
  if (key.size() > maxKeyBytes) return "the key is longer than " + std::to_string(maxKeyBytes) + " bytes";
  // "//ostrel/x" or "/ostrel/x/" would show as the host's "/ostrel/x" wherever
  // a key is shown as a path of names.
  if (key.back() == '/') return std::string("the key ends with '/': its last segment is empty");
  for (size_t pos = 0; pos < key.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(key, &pos);
    if (!c) return "the key is not valid UTF-8 (at byte " + std::to_string(at) + ")";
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

UnsafeChar UnsafeCharOf(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return UnsafeChar::kControl;
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2066 && c <= 0x2069))
    return UnsafeChar::kBidi;
  // Soft hyphen, Mongolian vowel separator, zero-width space and joiners, word
  // joiner and invisible operators, the deprecated format controls, the byte
  // order mark, interlinear annotation marks and tag characters: none shows.
  if (c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) ||
      (c >= 0x206A && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE007F))
    return UnsafeChar::kInvisible;
  return UnsafeChar::kNone;
}

std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos) {
  const size_t start = *pos;
  const auto lead = static_cast<unsigned char>(s[start]);
  ++*pos;
  if (lead < 0x80) return lead;
  size_t trail = 0;
  char32_t c = 0;
  // The second byte's range rules out overlong forms (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() - start - 1 < trail) return std::nullopt;
  for (size_t i = 1; i <= trail; ++i) {
    const auto b = static_cast<unsigned char>(s[start + i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  *pos = start + 1 + trail;
  return c;
}

std::string_view KindName(ZELTO_Type type) {
  switch (type) {
    case ZELTO_BOOLEAN:
      return "boolean";
    case ZELTO_DOUBLE:
      return "double";
    case ZELTO_STRING:
      return "string";
    case ZELTO_BOOLEAN_ARRAY:
      return "boolean[]";
    case ZELTO_DOUBLE_ARRAY:
      return "double[]";
    default:
      return "unassigned";
  }
}

ZELTO_Type KindFromName(std::string_view name) {
  if (name == "boolean") return ZELTO_BOOLEAN;
  if (name == "double") return ZELTO_DOUBLE;
  if (name == "string") return ZELTO_STRING;
  if (name == "boolean[]") return ZELTO_BOOLEAN_ARRAY;
  if (name == "double[]") return ZELTO_DOUBLE_ARRAY;
  return ZELTO_UNASSIGNED;
}

std::shared_ptr<Value> DecodeValueText(ZELTO_Type kind, std::string_view text, const CodecLimits& limits,
                                       std::string* why) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *why = "not valid JSON";
    return nullptr;
  }
  std::string_view code;
  return JsonToValue(kind, doc, limits, why, &code);
}

size_t EncodedValueBytes(const Value& value) {
  switch (value.type()) {
    case ZELTO_STRING: {
      size_t bytes = 0;
      for (unsigned char c : value.GetString()) bytes += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
      return bytes;
    }
    // "false," and "-2.2250738585072014e-308," at the most.
    case ZELTO_BOOLEAN_ARRAY:
      return 24 + 6 * value.GetBooleanArray().size();
    case ZELTO_DOUBLE_ARRAY:
      return 24 + 25 * value.GetDoubleArray().size();
    default:
      return 24;
  }
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::string out;
  json_writer::AppendFiniteDouble(out, v);
  return out;
}

ClientMessage DecodeClientMessage(std::string_view text, const CodecLimits& limits) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Refuse(code::kBadJson, "the frame is not valid JSON");
  if (!doc.is_object()) return Refuse(code::kNotObject, "a message must be a JSON object");

  std::optional<int64_t> id;
  if (!ReadId(doc, &id)) return Refuse(code::kBadValue, "id must be an integer");

  const json* type = Member(doc, "type");
  if (type == nullptr) return Refuse(code::kMissingField, "the message has no type", id);
  if (!type->is_string()) return Refuse(code::kUnknownType, "type must be a string", id);
  const std::string& t = type->get_ref<const std::string&>();

  ClientMessage m;
  m.id = id;
  if (t == "hello") {
    m.type = ClientMessageType::kHello;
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
        m.errors.push_back(MakeError(code::kBadValue, "console must be true or false", id));
      }
    }
    return m;
  }
  if (t == "ping") {
    m.type = ClientMessageType::kPing;
    return m;
  }
  if (t != "set") return Refuse(code::kUnknownType, "unknown message type \"" + CutUtf8(t, 64) + "\"", id);

  const json* entries = Member(doc, "entries");
  if (entries == nullptr) return Refuse(code::kMissingField, "a set needs entries", id);
  if (!entries->is_array()) return Refuse(code::kMissingField, "entries must be an array", id);
  if (entries->size() > limits.maxEntriesPerMessage)
    return Refuse(code::kTooManyEntries,
                  "more than " + std::to_string(limits.maxEntriesPerMessage) + " entries in one message", id);

  m.type = ClientMessageType::kSet;
  m.entryCount = entries->size();
  m.writes.reserve(entries->size());
  size_t index = 0;
  for (const json& e : *entries) {
    RemoteWrite write;
    if (auto error = DecodeSetEntry(e, index++, limits, id, &write)) {
      m.errors.push_back(std::move(*error));
    } else {
      m.writes.push_back(std::move(write));
    }
  }
  return m;
}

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
      if (key == nullptr || kind == nullptr || value == nullptr || !key->is_string() || !kind->is_string()) {
        ++m.skipped;
        continue;
      }
      auto v = ServerEntryValue(*key, *kind, *value);
      if (!v) {
        ++m.skipped;
        continue;
      }
      const json* own = Member(e, "own");
      m.entries.push_back(WireEntry{key->get<std::string>(), std::move(v),
                                    own != nullptr && own->is_boolean() && own->get<bool>()});
    }
    m.type = t == "snapshot" ? ServerMessageType::kSnapshot : ServerMessageType::kUpdate;
    return m;
  }
  if (t == "ack") {
    m.type = ServerMessageType::kAck;
    if (const json* a = Member(doc, "applied"); a != nullptr && a->is_number_integer()) m.applied = a->get<int64_t>();
    if (const json* r = Member(doc, "refused"); r != nullptr && r->is_number_integer()) m.refused = r->get<int64_t>();
    if (const json* list = Member(doc, "settled"); list != nullptr && list->is_array()) {
      for (const json& e : *list) {
        const json* key = e.is_object() ? Member(e, "key") : nullptr;
        const json* kind = e.is_object() ? Member(e, "kind") : nullptr;
        const json* value = e.is_object() ? Member(e, "value") : nullptr;
        auto v = key && kind && value && key->is_string() && kind->is_string() ? ServerEntryValue(*key, *kind, *value)
                                                                                : nullptr;
        if (!v) {
          ++m.skipped;
          continue;
        }
        const json* reason = Member(e, "reason");
        m.settled.push_back(SettledEntry{key->get<std::string>(), std::move(v),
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
  if (!name.empty()) j["name"] = name;
  if (!token.empty()) j["token"] = token;
  if (console) j["console"] = true;
  return Dump(j);
}

std::string EncodeSet(std::optional<int64_t> id, const std::vector<WireEntry>& entries) {
  std::string out = "{\"type\":\"set\",";
  if (id) {
    out += "\"id\":";
    json_writer::AppendInteger(out, *id);
    out += ',';
  }
  out += "\"entries\":[";
  AppendEntries(out, entries, [](const WireEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
                [](std::string&, const WireEntry&) {});
  out += "]}";
  return out;
}

std::string EncodePing(int64_t id) { return Dump(json{{"type", "ping"}, {"id", id}}); }

std::string EncodePong(std::optional<int64_t> id) {
  json j = {{"type", "pong"}};
  if (id) j["id"] = *id;
  return Dump(j);
}

std::string EncodeSnapshot(const std::vector<EntryInfo>& entries) {
  std::string out = "{\"type\":\"snapshot\",\"entries\":[";
  AppendEntries(out, entries, [](const EntryInfo& e) { return std::make_pair(std::string_view(e.name), &e.value); },
                [](std::string&, const EntryInfo&) {});
  out += "]}";
  return out;
}

std::string EncodeUpdate(const std::vector<WireEntry>& entries) {
  std::string out = "{\"type\":\"update\",\"entries\":[";
  AppendEntries(out, entries, [](const WireEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
                [](std::string& o, const WireEntry& e) {
                  if (e.own) o += kOwnMark;
                });
  out += "]}";
  return out;
}

std::string EncodeEntryBody(std::string_view key, const std::shared_ptr<const Value>& value) {
  std::string out;
  if (Encodable(value)) AppendEntryBody(out, key, *value);
  return out;
}

std::string SpliceUpdate(const std::vector<std::string>& bodies, const std::vector<bool>* own) {
  constexpr std::string_view kHead = "{\"type\":\"update\",\"entries\":[";
  size_t size = kHead.size() + 2;
  for (size_t i = 0; i < bodies.size(); ++i)
    if (!bodies[i].empty()) size += bodies[i].size() + 2 + (own && (*own)[i] ? kOwnMark.size() : 0);
  std::string out;
  out.reserve(size);
  out += kHead;
  bool first = true;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i].empty()) continue;
    if (!first) out += ',';
    first = false;
    out += bodies[i];
    if (own && (*own)[i]) out += kOwnMark;
    out += '}';
  }
  out += "]}";
  return out;
}

std::string EncodeAck(int64_t id, size_t applied, size_t refused, const std::vector<SettledEntry>& settled) {
  std::string out = "{\"type\":\"ack\",\"id\":";
  json_writer::AppendInteger(out, id);
  out += ",\"applied\":";
  json_writer::AppendInteger(out, static_cast<int64_t>(applied));
  out += ",\"refused\":";
  json_writer::AppendInteger(out, static_cast<int64_t>(refused));
  out += ",\"settled\":[";
  AppendEntries(out, settled, [](const SettledEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
                [](std::string& o, const SettledEntry& e) {
                  if (e.reason.empty()) return;
                  o += ",\"reason\":";
                  json_writer::AppendString(o, e.reason);
                });
  out += "]}";
  return out;
}

std::string EncodeError(const WireError& error) {
  json j = {{"type", "error"}};
  if (error.id) j["id"] = *error.id;
  if (!error.key.empty()) j["key"] = error.key;
  j["code"] = error.code;
  j["message"] = error.message;
  return Dump(j);
}

std::string EncodeEntry(std::string_view key, const Value& value) {
  std::string out;
  AppendEntryBody(out, key, value);
  out += '}';
  return out;
}

}  // namespace zelto::net
