// protocol.h: the wire protocol's constants and text forms (docs/protocol.md),
// for every side that speaks it: the server, the client and the tools.
//
// The limits are the ones a server has by default (ServerLimits starts from
// them) and the ones the library's client keeps its own messages within, so
// nothing the client sends is refused for its size by a default server. The
// text forms are those the messages carry; the library exports them so that
// a tool prints and reads values exactly as the protocol writes them, with
// the very code the server and the client use.
//
// Constants and pure functions: any thread may call them; none throws for
// any input (only std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto {

// The version a client's hello names; a server answers any other with
// bad_version.
inline constexpr int64_t kProtocolVersion = 1;

inline constexpr uint16_t kDefaultPort = 5810;
// The path of the WebSocket endpoint; every other path is the page.
inline constexpr char kWebSocketPath[] = "/zelto";
// A server on this machine at the default port: where clients go unless told.
inline constexpr char kDefaultUrl[] = "ws://127.0.0.1:5810/zelto";

// What one message may hold.
inline constexpr size_t kMaxFrameBytes = 64 * 1024;   // a client's frame; a snapshot may be larger
inline constexpr size_t kMaxKeyBytes = 255;           // UTF-8 bytes of a key
inline constexpr size_t kMaxStringBytes = 4096;       // a string value
inline constexpr size_t kMaxArrayElements = 256;      // a boolean[] or double[] value
inline constexpr size_t kMaxEntriesPerMessage = 256;  // a set's entries
inline constexpr size_t kMaxNameBytes = 64;           // hello's name is cut to this length
// The largest set this library's client sends: 4 KiB under kMaxFrameBytes,
// so a set it builds never sits at the edge of what a server reads.
inline constexpr size_t kMaxClientFrameBytes = kMaxFrameBytes - 4 * 1024;
// What the server's table may hold, as a default server counts it: entries,
// and keys and values as a snapshot encodes them (about).
inline constexpr size_t kMaxTableEntries = 10000;
inline constexpr size_t kMaxTableBytes = 4 * 1024 * 1024;

// The codes of error messages (the table in docs/protocol.md). A client sees
// them in ServerError::code (client.h).
namespace code {
inline constexpr std::string_view kBadJson = "bad_json";
inline constexpr std::string_view kNotObject = "not_object";
inline constexpr std::string_view kMissingField = "missing_field";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kBadKind = "bad_kind";
inline constexpr std::string_view kBadValue = "bad_value";
inline constexpr std::string_view kBadKey = "bad_key";
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kTooManyEntries = "too_many_entries";
inline constexpr std::string_view kTooManyElements = "too_many_elements";
inline constexpr std::string_view kTableFull = "table_full";
inline constexpr std::string_view kTableTooLarge = "table_too_large";
inline constexpr std::string_view kBinaryFrame = "binary_frame";
inline constexpr std::string_view kFrameTooLarge = "frame_too_large";
inline constexpr std::string_view kNotHello = "not_hello";
inline constexpr std::string_view kBadVersion = "bad_version";
inline constexpr std::string_view kUnauthorized = "unauthorized";
}  // namespace code

// "boolean", "double", "string", "boolean[]", "double[]"; "unassigned" for
// anything else.
ZELTO_API std::string_view KindName(ZELTO_Type type);
// The kind of a name, ZELTO_UNASSIGNED when it is not one.
ZELTO_API ZELTO_Type KindFromName(std::string_view name);

// A double as the protocol writes it: the shortest text that reads back to
// the same bits ("50.0", "0.1", "1e+300"), or "NaN", "Infinity", "-Infinity".
ZELTO_API std::string FormatDouble(double v);
// A value as JSON, as an entry's "value" member holds it: true, 0.5, "NaN",
// a quoted string (ill-formed UTF-8 replaced), [0.5, "NaN"], [true, false].
ZELTO_API std::string FormatValue(const Value& value);
// One {"key", "kind", "value"} object: the form of an entry inside messages.
ZELTO_API std::string FormatEntry(std::string_view key, const Value& value);

// A value of `kind` from JSON text as FormatValue writes it, within the
// limits above; null with the reason in *why otherwise.
ZELTO_API std::shared_ptr<Value> ParseValue(ZELTO_Type kind, std::string_view json, std::string* why);
// One entry object as FormatEntry writes it, checked as a default server
// checks an entry of a set (key, kind, value and limits). Nothing, with the
// server's error as "code: message" in *why, when it would be refused.
ZELTO_API std::optional<RemoteWrite> ParseEntry(std::string_view json, std::string* why);

// A value as the message robot developers' tools take (the channel protocol
// and MCAP recordings): {"value": V}, V as FormatValue writes it; the JSON
// Schema of such a message of `kind`, and that schema's name.
ZELTO_API std::string FormatValueMessage(const Value& value);
ZELTO_API std::string ValueMessageSchema(ZELTO_Type kind);
ZELTO_API std::string ValueMessageSchemaName(ZELTO_Type kind);
// The value of such a message, or of a bare value, as `kind` (ZELTO_UNASSIGNED:
// the kind the JSON value has), within the limits above; null with the
// reason in *why otherwise.
ZELTO_API std::shared_ptr<Value> ParseValueMessage(std::string_view json, ZELTO_Type kind, std::string* why);

// Null when a client may write `key`, else the reason (a server answers
// bad_key): a path of non-empty segments ("/a/b"), at most maxKeyBytes of
// UTF-8, with no character that UnsafeCharOf flags.
ZELTO_API std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes = kMaxKeyBytes);

// Characters no key may hold and no tool should print raw: controls (C0,
// DEL, C1) drive terminals, bidi controls reorder the text around them, and
// invisible format characters let one key pass for another on screen.
enum class UnsafeChar { kNone, kControl, kBidi, kInvisible };
ZELTO_API UnsafeChar UnsafeCharOf(char32_t c);

// The well-formed UTF-8 sequence at s[*pos] (no overlong forms, surrogates or
// values past U+10FFFF), as keys and text frames must be, moving *pos past
// it; nothing, with *pos moved one byte, when no such sequence starts there.
// REQUIRES: *pos < s.size().
ZELTO_API std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos);

// Text a client sent, made safe to print and show as the server keeps a
// hello's name: cut to at most maxBytes without splitting a character, and
// every character UnsafeCharOf flags (or byte that is not UTF-8) made '?'.
ZELTO_API std::string CleanText(std::string_view text, size_t maxBytes);

}  // namespace zelto
