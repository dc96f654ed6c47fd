// WireMessages.h: the messages of docs/protocol.md as values, and the bounds
// a decoder holds them to.
//
// Plain structs: the decoder (MessageDecoder.h) fills them, the encoder
// (MessageEncoder.h) writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto::net {

// The protocol's error codes and version live in the public header; the
// codec uses them under its own names too.
namespace code = ::zelto::code;
using ::zelto::kProtocolVersion;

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

}  // namespace zelto::net
