// MessageCodec.h: turns the messages of docs/protocol.md into values and back.
//
// Pure functions: no I/O, no instance, no threads, no exceptions for any
// input (only std::bad_alloc). Any thread may call them; they are the part of
// the network code that sees untrusted bytes first, so they are kept apart to
// be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto::net {

// The protocol's error codes, version, limits and character rules live in
// the public header; the codec uses them under its own names too.
namespace code = ::zelto::code;
using ::zelto::kProtocolVersion;
using ::zelto::UnsafeChar;

// Bounds the decoder enforces; the server fills them from ServerLimits.
struct CodecLimits {
  size_t maxKeyBytes = kMaxKeyBytes;
  size_t maxStringBytes = kMaxStringBytes;
  size_t maxEntriesPerMessage = kMaxEntriesPerMessage;
  size_t maxArrayElements = kMaxArrayElements;  // per boolean[] or double[] value
  size_t maxNameBytes = kMaxNameBytes;  // hello's name is cut to this length, control characters become '?'
};

// One error message. `id` is echoed from the message that caused it.
struct WireError {
  std::string code;
  std::string key;  // empty when it concerns no entry
  std::string message;
  std::optional<int64_t> id;
};

// One entry as it travels: key, typed value and, in updates, the own mark.
struct WireEntry {
  std::string key;
  std::shared_ptr<const Value> value;  // never null in decoded messages
  bool own = false;
};

enum class ClientMessageType { kInvalid, kHello, kSet, kPing };

// A decoded client frame.
//  - kInvalid: the whole message is refused; `errors` holds exactly one error.
//  - kHello: version, name, token and console are filled (version is checked
//    by the server, not here, so that it can answer bad_version); `errors`
//    holds a bad_value for a console flag that is not a boolean.
//  - kSet: `writes` holds the good entries in order, `errors` one error per
//    refused entry; `entryCount` counts both.
//  - kPing: only `id`.
struct ClientMessage {
  ClientMessageType type = ClientMessageType::kInvalid;
  std::optional<int64_t> id;
  std::optional<int64_t> version;
  std::string name;
  std::optional<std::string> token;
  bool console = false;  // hello: the client is a console (docs/protocol.md)
  std::vector<RemoteWrite> writes;
  std::vector<WireError> errors;
  size_t entryCount = 0;
};

ClientMessage DecodeClientMessage(std::string_view text, const CodecLimits& limits);

// An entry of an ack whose value, once the server's listeners had handled
// the write, differs from the one written; `reason` may be empty.
struct SettledEntry {
  std::string key;
  std::shared_ptr<const Value> value;
  std::string reason;
};

enum class ServerMessageType { kInvalid, kSnapshot, kUpdate, kAck, kPong, kError };

// A decoded server frame. kInvalid carries the reason in `problem`. Entries
// that cannot be decoded are skipped and counted in `skipped`.
struct ServerMessage {
  ServerMessageType type = ServerMessageType::kInvalid;
  std::vector<WireEntry> entries;           // snapshot, update
  std::optional<int64_t> id;                // ack, pong, error
  int64_t applied = 0;                      // ack
  int64_t refused = 0;                      // ack
  std::vector<SettledEntry> settled;        // ack
  WireError error;                          // error
  std::optional<int64_t> consoleTimeoutMs;  // snapshot to a console: the server's console timeout (> 0)
  std::string problem;                      // kInvalid
  size_t skipped = 0;
};

ServerMessage DecodeServerMessage(std::string_view text);

// Null when a client may write `key`, else the reason (for a bad_key error):
// a path of non-empty segments ("/a/b"), at most maxKeyBytes of UTF-8, with
// no character that UnsafeCharOf flags.
std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes);

// The class of a character under the key rules (protocol.h).
UnsafeChar UnsafeCharOf(char32_t c);

// Client text made safe to print (protocol.h's CleanText): a hello's name.
std::string CleanName(std::string_view name, size_t maxBytes);

// The well-formed UTF-8 sequence at s[*pos] (no overlong forms, surrogates or
// values past U+10FFFF), moving *pos past it; nothing, with *pos moved one
// byte, when no such sequence starts there. *pos must be < s.size().
std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos);

// "boolean", "double", "string", "boolean[]", "double[]"; "unassigned" for
// anything else.
std::string_view KindName(ZELTO_Type type);
// The kind of a name, ZELTO_UNASSIGNED when it is not one.
ZELTO_Type KindFromName(std::string_view name);

// A double as the protocol writes it: the shortest text that reads back to
// the same bits ("50.0", "0.1", "1e+300"), or "NaN", "Infinity", "-Infinity".
std::string FormatDouble(double v);

// A value of `kind` from its JSON text as an entry's "value" member holds it
// (`[0.5, "NaN"]` for a double[]), within the limits; null with the reason
// otherwise.
std::shared_ptr<Value> DecodeValueText(ZELTO_Type kind, std::string_view text, const CodecLimits& limits,
                                       std::string* why);

// What a value takes in a snapshot, about (a string's escapes counted, an
// array's elements at their longest), for the table's byte limit.
size_t EncodedValueBytes(const Value& value);

// Encoders. Entries with a null or unassigned value are left out.
std::string EncodeHello(std::string_view name, std::string_view token, bool console = false);
std::string EncodeSet(std::optional<int64_t> id, const std::vector<WireEntry>& entries);
std::string EncodePing(int64_t id);
// A ping without id, whose pong no caller waits for: a client's heartbeat.
std::string EncodeHeartbeat();
std::string EncodePong(std::optional<int64_t> id);
std::string EncodeSnapshot(const std::vector<EntryInfo>& entries);
// Every snapshot begins with kSnapshotHead. A console's snapshot carries the
// server's console timeout too: EncodeSnapshotHead(ms) followed by a
// snapshot's text past its head, so one encoding of the table serves every
// client.
inline constexpr std::string_view kSnapshotHead = "{\"type\":\"snapshot\",";
std::string EncodeSnapshotHead(int consoleTimeoutMs);
std::string EncodeUpdate(const std::vector<WireEntry>& entries);  // writes "own": true where set
std::string EncodeAck(int64_t id, size_t applied, size_t refused,
                      const std::vector<SettledEntry>& settled = {});
std::string EncodeError(const WireError& error);
// One {"key", "kind", "value"} object: the form of an entry inside messages.
std::string EncodeEntry(std::string_view key, const Value& value);

// Update frames for many clients from one encoding per entry: the body of
// an entry (empty when its value cannot be sent), and the frame of all
// bodies, with the own mark on entry i where (*own)[i] (no marks when own is
// null). The frame equals EncodeUpdate of the same entries and marks.
std::string EncodeEntryBody(std::string_view key, const std::shared_ptr<const Value>& value);
std::string SpliceUpdate(const std::vector<std::string>& bodies, const std::vector<bool>* own);

}  // namespace zelto::net
