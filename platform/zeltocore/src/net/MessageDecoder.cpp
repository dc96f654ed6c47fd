// MessageDecoder.cpp: JSON decoding of protocol messages.
//
// Decoding reads the frame in one pass (JsonReader.h) and builds only the
// values it keeps; nothing here throws on bad input. Members may come in any
// order and may repeat, the last one counting, so a message is judged only
// once its whole text has been read and found to be JSON: until then what a
// member gave is kept aside, and a value read before its entry's kind (or
// read as another kind than the entry's last one) is read again from its
// text.
#include "net/MessageDecoder.h"

#include <limits>

#include "net/JsonReader.h"
#include "net/TextRules.h"
#include "net/ValueReader.h"
#include "net/ValueText.h"

namespace zelto::net {

namespace {

WireError MakeError(std::string_view code, std::string message, std::optional<int64_t> id = std::nullopt,
                    std::string key = {}) {
  return WireError{std::string(code), std::move(key), std::move(message), id};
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

}  // namespace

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

}  // namespace zelto::net
