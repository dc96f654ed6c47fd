// ChannelCodec.h: the messages of the channel protocol (subprotocol
// foxglove.websocket.v1, docs/protocol.md#the-channel-protocol) as values,
// their decoding from clients and their encoding to them.
//
// Pure functions: no I/O, no instance, no threads, no exceptions for any
// input (only std::bad_alloc); any thread may call them. A parameter's value
// is read by the same value reader as our own set's entries, so it is held
// to the same kinds and limits; the key rule is CheckKey's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/WireMessages.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto::net::channel {

inline constexpr std::string_view kSubprotocol = "foxglove.websocket.v1";

// True when a Sec-WebSocket-Protocol header's value (a comma-separated list)
// names kSubprotocol.
bool OffersSubprotocol(std::string_view header);

// Subscriptions and parameter subscriptions one client may hold, each: as
// many as the table may hold keys, so no client can grow the server's
// memory past what its own table bounds.
inline constexpr size_t kMaxSubscriptions = kMaxTableEntries;

enum class Op {
  kInvalid,      // refused whole: `problem` says why
  kUnsupported,  // a known operation of the protocol this server does not offer: `name`
  kSubscribe,
  kUnsubscribe,
  kGetParameters,
  kSetParameters,
  kSubscribeParameters,
  kUnsubscribeParameters,
};

struct Subscription {
  uint32_t id = 0;
  uint32_t channelId = 0;
};

// A decoded client frame.
//  - kSubscribe: `subscriptions`; kUnsubscribe: `subscriptionIds`.
//  - kGetParameters, kSubscribeParameters, kUnsubscribeParameters: `names`
//    (empty for getParameters: every parameter).
//  - kSetParameters: `writes` holds the good parameters in order, `errors`
//    one error per refused one (the protocol's codes: bad_key, bad_value,
//    too_many_elements); `names` every name written, good or refused.
//  - getParameters and setParameters carry the request's `id`, if any.
struct Request {
  Op op = Op::kInvalid;
  std::string name;
  std::string problem;
  std::optional<std::string> id;
  std::vector<Subscription> subscriptions;
  std::vector<uint32_t> subscriptionIds;
  std::vector<std::string> names;
  std::vector<RemoteWrite> writes;
  std::vector<WireError> errors;
};

// The kind a key holds now (ZELTO_UNASSIGNED for none): an empty array
// written without a type hint keeps an array kind the key already has.
using KindOf = std::function<ZELTO_Type(std::string_view key)>;

Request DecodeRequest(std::string_view text, const CodecLimits& limits, const KindOf& kindOf);

// One advertised channel: a key and the kind its schema describes.
struct ChannelInfo {
  uint32_t id = 0;
  std::string topic;
  ZELTO_Type kind = ZELTO_UNASSIGNED;
};

// The schema of a message of `kind` ({"value": ...}) as JSON Schema text,
// and its name.
std::string SchemaOf(ZELTO_Type kind);
std::string SchemaNameOf(ZELTO_Type kind);
// A message's JSON: {"value": V}, V as our protocol writes a value.
std::string EncodePayload(const Value& value);

// The value of a message as EncodePayload writes it, or of a bare value,
// read as `kind` (ZELTO_UNASSIGNED: the kind the JSON value has, as for a
// parameter); null with the reason otherwise.
std::shared_ptr<Value> DecodeMessageValue(std::string_view json, ZELTO_Type kind, const CodecLimits& limits,
                                          std::string* why);

enum class Level { kInfo = 0, kWarning = 1, kError = 2 };

std::string EncodeServerInfo(std::string_view name, std::string_view sessionId);
std::string EncodeAdvertise(const std::vector<ChannelInfo>& channels);
std::string EncodeUnadvertise(const std::vector<uint32_t>& channelIds);
std::string EncodeStatus(Level level, std::string_view message, const std::optional<std::string>& id = {});
// Parameters with a null value are left out.
std::string EncodeParameterValues(const std::vector<EntryInfo>& parameters,
                                  const std::optional<std::string>& id);
// The binary Message Data frame: opcode 1, subscription, time in ns since
// the epoch (both little-endian), then the payload.
std::string EncodeMessageData(uint32_t subscriptionId, uint64_t timeNs, std::string_view payload);

}  // namespace zelto::net::channel
