// MessageEncoder.cpp: JSON encoding of protocol messages, each frame
// written directly (JsonWriter.h).
#include "net/MessageEncoder.h"

#include "net/JsonWriter.h"
#include "net/ValueText.h"

namespace zelto::net {

namespace {

// The null test comes first, so the kind checks run only on a real object. AppendEntries and
// EncodeEntryBody dereference a value only after this returned true; an unassigned value fails
// every kind check and is left out like a null one.
bool Encodable(const std::shared_ptr<const Value>& value) {
  return value && (value->IsBoolean() || value->IsDouble() || value->IsString() || value->IsBooleanArray() ||
                   value->IsDoubleArray());
}

// Shared by EncodeUpdate and SpliceUpdate so that both write the same bytes. It starts with a
// comma because it follows the "value" member inside a still open object.
constexpr std::string_view kOwnMark = ",\"own\":true";

// {"key":...,"kind":...,"value":... without the closing brace, so that
// members can follow.
void AppendEntryBody(std::string& out, std::string_view key, const Value& value) {
  out += "{\"key\":";
  json_writer::AppendString(out, key);
  out += ",\"kind\":\"";
  // The kind name goes between the quotes unescaped, unlike the key, which AppendString escapes.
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
    // The lambda returns a pointer to the item's shared_ptr, so no reference count is touched:
    // *value is the shared_ptr and **value the Value. The key is a view into the item, which
    // outlives this pass of the loop.
    const auto [key, value] = keyValue(item);
    if (!Encodable(*value)) continue;
    // The comma is decided after the skip above, so a left-out entry leaves no stray separator: A,
    // null, B gives "A,B".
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

}  // namespace

size_t EncodedValueBytes(const Value& value) {
  switch (value.type()) {
    case ZELTO_STRING: {
      size_t bytes = 0;
      for (unsigned char c : value.GetString()) bytes += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
      return bytes;
    }
    // "false," and "-2.2250738585072014e-308," at the most.
    case ZELTO_BOOLEAN_ARRAY:
      // The longest element with its comma takes 6 bytes here and 25 for a double, so three
      // booleans count 24 + 18 = 42 and an empty array still counts 24.
      return 24 + 6 * value.GetBooleanArray().size();
    case ZELTO_DOUBLE_ARRAY:
      return 24 + 25 * value.GetDoubleArray().size();
    default:
      return 24;
  }
}

std::string EncodeHello(std::string_view name, std::string_view token, bool console) {
  std::string out = "{\"type\":\"hello\",\"version\":";
  json_writer::AppendInteger(out, kProtocolVersion);
  // An empty name or token leaves its member out instead of sending an empty string.
  if (!name.empty()) AppendMember(out, "name", name);
  if (!token.empty()) AppendMember(out, "token", token);
  if (console) out += ",\"console\":true";
  out += '}';
  return out;
}

std::string EncodeSet(std::optional<int64_t> id, const std::vector<WireEntry>& entries) {
  std::string out = "{\"type\":\"set\",";
  // Mirror::Write passes an id so that the ack can be matched to its caller; Mirror::SendChunk
  // passes none.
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
  // The trailing comma lets a snapshot's text past kSnapshotHead, which starts at "entries",
  // follow directly.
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
  // The 2 is for the closing "]}"; in the loop below, each body adds 2 for its brace and comma.
  // Bodies of 30 and 40 bytes reserve 74 beyond head and tail and use 73, since the first has no
  // comma, so the string does not grow while it is filled.
  size_t size = kHead.size() + 2;
  for (size_t i = 0; i < bodies.size(); ++i)
    if (!bodies[i].empty()) size += bodies[i].size() + 2 + (own && (*own)[i] ? kOwnMark.size() : 0);
  std::string out;
  out.reserve(size);
  out += kHead;
  bool first = true;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // An empty body is what EncodeEntryBody returns for a value that cannot be sent. It is skipped
    // here, not removed beforehand, so that index i stays in step with own, which needs an element
    // for each body.
    if (bodies[i].empty()) continue;
    if (!first) out += ',';
    first = false;
    out += bodies[i];
    // Bodies come without their closing brace, which is why the mark can still be added as a
    // member.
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
        // An entry settled without a reason carries no "reason" member at all, not an empty one.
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

// Unlike EncodeEntryBody, this does not test the value first, so the caller passes one of the
// kinds that Encodable accepts.
std::string EncodeEntry(std::string_view key, const Value& value) {
  std::string out;
  AppendEntryBody(out, key, value);
  out += '}';
  return out;
}

}  // namespace zelto::net
