// MessageCodec.cpp: JSON decoding and encoding of protocol messages.
//
// Decoding reads the frame in one pass (JsonReader.h) and builds only the
// values it keeps; nothing here throws on bad input. Members may come in any
// order and may repeat, the last one counting, so a message is judged only
// once its whole text has been read and found to be JSON: until then what a
// member gave is kept aside, and a value read before its entry's kind (or
// read as another kind than the entry's last one) is read again from its
// text. Finite doubles keep their exact bits both ways: the writer emits the
// shortest form that reads back the same, the reader rounds correctly
// (std::from_chars). Every frame is written directly (JsonWriter.h).
#include "net/MessageCodec.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "net/JsonReader.h"
#include "net/JsonWriter.h"

namespace zelto::net {

namespace {

WireError MakeError(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt,
                    std::string key = {}) {
  return WireError{std::string(code), std::move(key), std::move(message), id};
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

// ,"name":"text"
void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  json_writer::AppendString(out, text);
}

// What a member held, for members read before the message is judged.
enum class Held { kNone, kString, kArray, kOther };

// An id member: none, an integer, or something else (which refuses the
// message).
struct IdMember {
  bool present = false;
  std::optional<int64_t> value;
};

IdMember ReadId(JsonReader& r) {
  IdMember id{true, std::nullopt};
  if (r.Peek() == JsonType::kNumber) id.value = NumberToInt64(r.ReadNumber());
  return id;
}

// A count or version: any integer that fits 64 bits, those above INT64_MAX
// wrapping to negatives (which no version or count equals); nothing for a
// fraction, an exponent or anything that is not a number.
std::optional<int64_t> ReadInteger(JsonReader& r) {
  if (r.Peek() != JsonType::kNumber) return std::nullopt;
  const JsonNumber n = r.ReadNumber();
  if (auto v = NumberToInt64(n)) return v;
  if (auto u = NumberToUint64(n)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// A string member; *held says whether it was one.
void ReadText(JsonReader& r, Held* held, std::string* text, std::string* scratch) {
  if (r.Peek() != JsonType::kString) {
    *held = Held::kOther;
    return;
  }
  *held = Held::kString;
  text->assign(r.ReadString(scratch));
}

// The members every message may have: its type and id.
struct Header {
  Held type = Held::kNone;
  std::string typeText;
  IdMember id;

  // Reads the member when it is one of them; false for any other.
  bool Read(std::string_view member, JsonReader& r, std::string* scratch) {
    if (member == "type") {
      ReadText(r, &type, &typeText, scratch);
    } else if (member == "id") {
      id = ReadId(r);
    } else {
      return false;
    }
    return true;
  }
};

// A double as the protocol carries it, alone or in an array: a number or one
// of the three strings of the non-finite values. Reads the next value
// whatever it is.
std::optional<double> ReadDouble(JsonReader& r, std::string* scratch) {
  switch (r.Peek()) {
    case JsonType::kNumber:
      return NumberToDouble(r.ReadNumber());
    case JsonType::kString: {
      const std::string_view s = r.ReadString(scratch);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      return std::nullopt;
    }
    default:
      r.Skip();
      return std::nullopt;
  }
}

// A value read as one kind: the value, or null with the reason and the
// error's code.
struct ValueRead {
  std::shared_ptr<Value> value;
  std::string why;
  std::string_view code = code::kBadValue;
};

// The elements of an array value into *elements; false with the reason in
// *out when the value is no array, is longer than maxElements, or holds an
// element that readElement (which reads one element, whatever it is) does
// not take.
template <typename T, typename ReadElement>
bool ReadArrayValue(JsonReader& r, std::string_view kind, std::string_view elementRule, size_t maxElements,
                    ReadElement readElement, std::vector<T>* elements, ValueRead* out) {
  if (r.Peek() != JsonType::kArray) {
    r.Skip();
    out->why = "a " + std::string(kind) + " value must be a JSON array";
    return false;
  }
  size_t count = 0;
  bool bad = false;
  r.ReadArray([&] {
    if (++count > maxElements || bad) return;  // only checked from here on
    if (std::optional<T> element = readElement()) {
      elements->push_back(*element);
    } else {
      bad = true;
    }
  });
  if (count > maxElements) {
    out->why = "more than " + std::to_string(maxElements) + " elements in one array";
    out->code = code::kTooManyElements;
    return false;
  }
  if (bad) {
    out->why = "element " + std::to_string(elements->size()) + " of a " + std::string(kind) + " value is " +
               std::string(elementRule);
    return false;
  }
  return true;
}

// The next value, whatever it is, read as a value of `kind` within the limits.
ValueRead ReadValue(JsonReader& r, ZELTO_Type kind, const CodecLimits& limits, std::string* scratch) {
  ValueRead out;
  switch (kind) {
    case ZELTO_BOOLEAN: {
      const JsonType t = r.Peek();
      if (t == JsonType::kTrue || t == JsonType::kFalse) {
        r.ReadLiteral();
        out.value = Value::MakeBoolean(t == JsonType::kTrue);
      } else {
        r.Skip();
        out.why = "a boolean value must be true or false";
      }
      break;
    }
    case ZELTO_DOUBLE:
      if (auto d = ReadDouble(r, scratch)) {
        out.value = Value::MakeDouble(*d);
      } else {
        out.why = "a double value must be a number, \"NaN\", \"Infinity\" or \"-Infinity\"";
      }
      break;
    case ZELTO_STRING: {
      if (r.Peek() != JsonType::kString) {
        r.Skip();
        out.why = "a string value must be a JSON string";
        break;
      }
      const std::string_view s = r.ReadString(scratch);
      if (s.size() > limits.maxStringBytes) {
        out.why = "string value longer than " + std::to_string(limits.maxStringBytes) + " bytes";
      } else {
        out.value = Value::MakeString(std::string(s));
      }
      break;
    }
    case ZELTO_BOOLEAN_ARRAY: {
      std::vector<int> elements;
      auto element = [&r]() -> std::optional<int> {
        const JsonType t = r.Peek();
        if (t != JsonType::kTrue && t != JsonType::kFalse) return std::nullopt;
        r.ReadLiteral();
        return t == JsonType::kTrue ? 1 : 0;
      };
      if (ReadArrayValue(r, "boolean[]", "not true or false", limits.maxArrayElements, element, &elements,
                         &out))
        out.value = Value::MakeBooleanArray(std::move(elements));
      break;
    }
    case ZELTO_DOUBLE_ARRAY: {
      std::vector<double> elements;
      if (ReadArrayValue(
              r, "double[]", "not a number, \"NaN\", \"Infinity\" or \"-Infinity\"", limits.maxArrayElements,
              [&] { return ReadDouble(r, scratch); }, &elements, &out))
        out.value = Value::MakeDoubleArray(std::move(elements));
      break;
    }
    default:
      r.Skip();
      out.why = "unknown kind";
  }
  return out;
}

// The members of an entry object that the codec reads (key, kind, value,
// and in the server's messages own and reason), the last of each.
struct EntryFields {
  Held key = Held::kNone;
  std::string keyText;
  Held kind = Held::kNone;
  ZELTO_Type type = ZELTO_UNASSIGNED;  // of a kind that is a string
  bool hasValue = false;
  std::string_view valueText;            // as written
  ZELTO_Type readAs = ZELTO_UNASSIGNED;  // the kind `value` was read as, if any
  ValueRead value;
  bool own = false;  // true only when the last own is true
  Held reason = Held::kNone;
  std::string reasonText;
};

// REQUIRES: the next value is an object. Reads it into *f; the value is read
// as the entry's kind (unassigned for none) within the limits.
void ReadEntry(JsonReader& r, const CodecLimits& limits, EntryFields* f, std::string* scratch) {
  r.ReadObject([&](std::string_view member) {
    if (member == "key") {
      ReadText(r, &f->key, &f->keyText, scratch);
    } else if (member == "kind") {
      f->kind = Held::kOther;
      f->type = ZELTO_UNASSIGNED;
      if (r.Peek() == JsonType::kString) {
        f->kind = Held::kString;
        f->type = KindFromName(r.ReadString(scratch));
      }
    } else if (member == "value") {
      // Clients write the kind first; only a value before it is read twice.
      const size_t start = r.Offset();
      f->hasValue = true;
      f->readAs = f->type;
      if (f->type != ZELTO_UNASSIGNED) {
        f->value = ReadValue(r, f->type, limits, scratch);
      } else {
        f->value = ValueRead{};
        r.Skip();
      }
      f->valueText = r.Since(start);
    } else if (member == "own") {
      const JsonType t = r.Peek();
      f->own = t == JsonType::kTrue;
    } else if (member == "reason") {
      ReadText(r, &f->reason, &f->reasonText, scratch);
    }
  });
  if (!r.Failed() && f->hasValue && f->readAs != f->type) {
    JsonReader again(f->valueText);
    f->value = ReadValue(again, f->type, limits, scratch);
    f->readAs = f->type;
  }
}

std::string EntryName(size_t index) { return "entry " + std::to_string(index); }

// One entry of a set. On success fills *write; else returns the error,
// without the message's id (the id member may still follow).
std::optional<WireError> ReadSetEntry(JsonReader& r, size_t index, const CodecLimits& limits,
                                      RemoteWrite* write, std::string* scratch) {
  if (r.Peek() != JsonType::kObject) {
    r.Skip();
    return MakeError(code::kNotObject, EntryName(index) + " is not an object");
  }
  EntryFields f;
  ReadEntry(r, limits, &f, scratch);
  if (f.key == Held::kNone) return MakeError(code::kMissingField, EntryName(index) + " has no key");
  if (f.key == Held::kOther) return MakeError(code::kBadKey, EntryName(index) + ": the key must be a string");
  if (auto why = CheckKey(f.keyText, limits.maxKeyBytes))
    return MakeError(code::kBadKey, *why, std::nullopt, std::move(f.keyText));
  if (f.kind == Held::kNone)
    return MakeError(code::kMissingField, EntryName(index) + " has no kind", std::nullopt,
                     std::move(f.keyText));
  if (f.type == ZELTO_UNASSIGNED)
    return MakeError(code::kBadKind,
                     "kind must be \"boolean\", \"double\", \"string\", \"boolean[]\" or \"double[]\"",
                     std::nullopt, std::move(f.keyText));
  if (!f.hasValue)
    return MakeError(code::kMissingField, EntryName(index) + " has no value", std::nullopt,
                     std::move(f.keyText));
  if (!f.value.value)
    return MakeError(f.value.code, std::move(f.value.why), std::nullopt, std::move(f.keyText));
  write->key = std::move(f.keyText);
  write->value = std::move(f.value.value);
  return std::nullopt;
}

// One entry the server sent: null when it cannot be used (no key, kind or
// value, a bad kind or value, or a key that is not a path). Keys are not held
// to CheckKey: the server's own writes are never checked, and a mirror must
// hold all the server holds; whoever shows them escapes them, as the CLI does.
std::shared_ptr<const Value> ReadServerEntry(JsonReader& r, EntryFields* f, std::string* scratch) {
  if (r.Peek() != JsonType::kObject) {
    r.Skip();
    return nullptr;
  }
  CodecLimits unbounded;
  unbounded.maxStringBytes = std::numeric_limits<size_t>::max();
  unbounded.maxArrayElements = std::numeric_limits<size_t>::max();
  ReadEntry(r, unbounded, f, scratch);
  if (f->key != Held::kString || f->kind != Held::kString || !f->hasValue) return nullptr;
  if (f->keyText.empty() || f->keyText.front() != '/') return nullptr;
  return std::move(f->value.value);
}

ClientMessage Refuse(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt) {
  ClientMessage m;
  m.type = ClientMessageType::kInvalid;
  m.id = id;
  m.errors.push_back(MakeError(code, std::move(message), id));
  return m;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

// A hello's name as the server keeps it: it ends up in log lines on the
// operator's terminal, so no control sequences, no line breaks, nothing that
// reorders or hides text.
std::string CleanName(std::string_view name, size_t maxBytes) {
  const std::string cut = CutUtf8(name, maxBytes);
  std::string clean;
  for (size_t pos = 0; pos < cut.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(cut, &pos);
    if (!c || UnsafeCharOf(*c) != UnsafeChar::kNone) {
      clean += '?';
    } else {
      clean.append(cut, at, pos - at);
    }
  }
  return clean;
}

namespace {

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
    // Printable ASCII, nearly every key's every byte, needs no decoding.
    if (key[pos] >= 0x20 && key[pos] < 0x7F) {
      if (key[pos] == '/' && pos + 1 < key.size() && key[pos + 1] == '/')
        return std::string("the key holds an empty segment (\"//\")");
      ++pos;
      continue;
    }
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
  JsonReader r(text);
  std::string scratch;
  ValueRead read = ReadValue(r, kind, limits, &scratch);
  if (!r.AtEnd()) {
    *why = "not valid JSON";
    return nullptr;
  }
  if (!read.value) *why = std::move(read.why);
  return read.value;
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
  JsonReader r(text);
  if (r.Peek() != JsonType::kObject) {
    r.Skip();
    return r.AtEnd() ? Refuse(code::kNotObject, "a message must be a JSON object")
                     : Refuse(code::kBadJson, "the frame is not valid JSON");
  }
  std::string scratch;
  Header header;
  // set
  Held entries = Held::kNone;
  ClientMessage set;
  // hello
  std::optional<int64_t> version;
  Held name = Held::kNone, token = Held::kNone;
  std::string nameText, tokenText;
  enum class Flag { kNone, kTrue, kFalse, kOther } console = Flag::kNone;

  r.ReadObject([&](std::string_view member) {
    if (header.Read(member, r, &scratch)) return;
    if (member == "entries") {
      set = ClientMessage{};
      entries = Held::kOther;
      if (r.Peek() != JsonType::kArray) return;
      entries = Held::kArray;
      r.ReadArray([&] {
        // Past the limit the message is refused whole: the rest is only checked.
        if (++set.entryCount > limits.maxEntriesPerMessage) return;
        RemoteWrite write;
        if (auto error = ReadSetEntry(r, set.entryCount - 1, limits, &write, &scratch)) {
          set.errors.push_back(std::move(*error));
        } else {
          set.writes.push_back(std::move(write));
        }
      });
    } else if (member == "version") {
      version = ReadInteger(r);
    } else if (member == "name") {
      ReadText(r, &name, &nameText, &scratch);
    } else if (member == "token") {
      ReadText(r, &token, &tokenText, &scratch);
    } else if (member == "console") {
      const JsonType t = r.Peek();
      console = t == JsonType::kTrue ? Flag::kTrue : t == JsonType::kFalse ? Flag::kFalse : Flag::kOther;
    }
  });
  if (!r.AtEnd()) return Refuse(code::kBadJson, "the frame is not valid JSON");

  if (header.id.present && !header.id.value) return Refuse(code::kBadValue, "id must be an integer");
  if (header.type == Held::kNone)
    return Refuse(code::kMissingField, "the message has no type", header.id.value);
  if (header.type == Held::kOther)
    return Refuse(code::kUnknownType, "type must be a string", header.id.value);

  const std::string& typeText = header.typeText;
  ClientMessage m;
  m.id = header.id.value;
  if (typeText == "hello") {
    m.type = ClientMessageType::kHello;
    m.version = version;
    if (name == Held::kString) m.name = CleanName(nameText, limits.maxNameBytes);
    if (token == Held::kString) m.token = std::move(tokenText);
    if (console == Flag::kOther) {
      m.errors.push_back(MakeError(code::kBadValue, "console must be true or false", m.id));
    } else {
      m.console = console == Flag::kTrue;
    }
    return m;
  }
  if (typeText == "ping") {
    m.type = ClientMessageType::kPing;
    return m;
  }
  if (typeText != "set")
    return Refuse(code::kUnknownType, "unknown message type \"" + CutUtf8(typeText, 64) + "\"", m.id);

  if (entries == Held::kNone) return Refuse(code::kMissingField, "a set needs entries", m.id);
  if (entries == Held::kOther) return Refuse(code::kMissingField, "entries must be an array", m.id);
  if (set.entryCount > limits.maxEntriesPerMessage)
    return Refuse(code::kTooManyEntries,
                  "more than " + std::to_string(limits.maxEntriesPerMessage) + " entries in one message",
                  m.id);
  set.type = ClientMessageType::kSet;
  set.id = m.id;
  for (WireError& error : set.errors) error.id = m.id;
  return set;
}

ServerMessage DecodeServerMessage(std::string_view text) {
  ServerMessage m;
  JsonReader r(text);
  std::string scratch;
  Header header;
  Held entries = Held::kNone;
  std::vector<WireEntry> entryList;
  size_t entriesSkipped = 0;
  std::vector<SettledEntry> settled;  // of the last settled array
  size_t settledSkipped = 0;
  std::optional<int64_t> applied, refused, consoleTimeout;
  Held errorCode = Held::kNone, errorKey = Held::kNone, errorMessage = Held::kNone;
  WireError error;

  if (r.Peek() != JsonType::kObject) {
    m.problem = "the frame is not a JSON object";
    return m;
  }
  r.ReadObject([&](std::string_view member) {
    if (header.Read(member, r, &scratch)) return;
    if (member == "entries") {
      entryList.clear();
      entriesSkipped = 0;
      entries = Held::kOther;
      if (r.Peek() != JsonType::kArray) return;
      entries = Held::kArray;
      r.ReadArray([&] {
        EntryFields f;
        if (auto v = ReadServerEntry(r, &f, &scratch)) {
          entryList.push_back(WireEntry{std::move(f.keyText), std::move(v), f.own});
        } else {
          ++entriesSkipped;
        }
      });
    } else if (member == "settled") {
      settled.clear();
      settledSkipped = 0;
      if (r.Peek() != JsonType::kArray) return;
      r.ReadArray([&] {
        EntryFields f;
        if (auto v = ReadServerEntry(r, &f, &scratch)) {
          settled.push_back(
              SettledEntry{std::move(f.keyText), std::move(v),
                           f.reason == Held::kString ? std::move(f.reasonText) : std::string()});
        } else {
          ++settledSkipped;
        }
      });
    } else if (member == "console_timeout_ms") {
      consoleTimeout = ReadInteger(r);
    } else if (member == "applied") {
      applied = ReadInteger(r);
    } else if (member == "refused") {
      refused = ReadInteger(r);
    } else if (member == "code") {
      ReadText(r, &errorCode, &error.code, &scratch);
    } else if (member == "key") {
      ReadText(r, &errorKey, &error.key, &scratch);
    } else if (member == "message") {
      ReadText(r, &errorMessage, &error.message, &scratch);
    }
  });
  if (!r.AtEnd()) {
    m.problem = "the frame is not a JSON object";
    return m;
  }
  if (header.type != Held::kString) {
    m.problem = "the message has no type";
    return m;
  }
  const std::string& typeText = header.typeText;
  m.id = header.id.value;

  if (typeText == "snapshot" || typeText == "update") {
    if (entries != Held::kArray) {
      m.problem = typeText + " without entries";
      return m;
    }
    m.entries = std::move(entryList);
    m.skipped = entriesSkipped;
    m.type = typeText == "snapshot" ? ServerMessageType::kSnapshot : ServerMessageType::kUpdate;
    // Anything but a positive count reads as none: the client then keeps no watch.
    if (m.type == ServerMessageType::kSnapshot && consoleTimeout && *consoleTimeout > 0)
      m.consoleTimeoutMs = consoleTimeout;
    return m;
  }
  if (typeText == "ack") {
    m.type = ServerMessageType::kAck;
    m.applied = applied.value_or(0);
    m.refused = refused.value_or(0);
    m.settled = std::move(settled);
    m.skipped = settledSkipped;
    return m;
  }
  if (typeText == "pong") {
    m.type = ServerMessageType::kPong;
    return m;
  }
  if (typeText == "error") {
    m.type = ServerMessageType::kError;
    // A member that is not a string reads as empty.
    if (errorCode == Held::kString) m.error.code = std::move(error.code);
    if (errorKey == Held::kString) m.error.key = std::move(error.key);
    if (errorMessage == Held::kString) m.error.message = std::move(error.message);
    m.error.id = m.id;
    return m;
  }
  m.problem = "unknown message type \"" + CutUtf8(typeText, 64) + "\"";
  return m;
}

std::string EncodeHello(std::string_view name, std::string_view token, bool console) {
  std::string out = "{\"type\":\"hello\",\"version\":";
  json_writer::AppendInteger(out, kProtocolVersion);
  if (!name.empty()) AppendMember(out, "name", name);
  if (!token.empty()) AppendMember(out, "token", token);
  if (console) out += ",\"console\":true";
  out += '}';
  return out;
}

std::string EncodeSet(std::optional<int64_t> id, const std::vector<WireEntry>& entries) {
  std::string out = "{\"type\":\"set\",";
  if (id) {
    out += "\"id\":";
    json_writer::AppendInteger(out, *id);
    out += ',';
  }
  out += "\"entries\":[";
  AppendEntries(
      out, entries, [](const WireEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
      [](std::string&, const WireEntry&) {});
  out += "]}";
  return out;
}

std::string EncodePing(int64_t id) {
  std::string out = "{\"type\":\"ping\",\"id\":";
  json_writer::AppendInteger(out, id);
  out += '}';
  return out;
}

std::string EncodeHeartbeat() { return "{\"type\":\"ping\"}"; }

std::string EncodePong(std::optional<int64_t> id) {
  std::string out = "{\"type\":\"pong\"";
  if (id) {
    out += ",\"id\":";
    json_writer::AppendInteger(out, *id);
  }
  out += '}';
  return out;
}

std::string EncodeSnapshot(const std::vector<EntryInfo>& entries) {
  std::string out(kSnapshotHead);
  out += "\"entries\":[";
  AppendEntries(
      out, entries, [](const EntryInfo& e) { return std::make_pair(std::string_view(e.name), &e.value); },
      [](std::string&, const EntryInfo&) {});
  out += "]}";
  return out;
}

std::string EncodeSnapshotHead(int consoleTimeoutMs) {
  std::string out(kSnapshotHead);
  out += "\"console_timeout_ms\":";
  json_writer::AppendInteger(out, consoleTimeoutMs);
  out += ',';
  return out;
}

std::string EncodeUpdate(const std::vector<WireEntry>& entries) {
  std::string out = "{\"type\":\"update\",\"entries\":[";
  AppendEntries(
      out, entries, [](const WireEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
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
  AppendEntries(
      out, settled, [](const SettledEntry& e) { return std::make_pair(std::string_view(e.key), &e.value); },
      [](std::string& o, const SettledEntry& e) {
        if (e.reason.empty()) return;
        o += ",\"reason\":";
        json_writer::AppendString(o, e.reason);
      });
  out += "]}";
  return out;
}

std::string EncodeError(const WireError& error) {
  std::string out = "{\"type\":\"error\"";
  if (error.id) {
    out += ",\"id\":";
    json_writer::AppendInteger(out, *error.id);
  }
  if (!error.key.empty()) AppendMember(out, "key", error.key);
  AppendMember(out, "code", error.code);
  AppendMember(out, "message", error.message);
  out += '}';
  return out;
}

std::string EncodeEntry(std::string_view key, const Value& value) {
  std::string out;
  AppendEntryBody(out, key, value);
  out += '}';
  return out;
}

}  // namespace zelto::net
