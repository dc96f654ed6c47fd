// McapRecording.h: zelto record --format mcap, and playing an MCAP file.
//
// One channel per key and kind, its messages JSON as the channel protocol
// carries them ({"value": V}, zelto/protocol.h's FormatValueMessage) with
// that message's JSON Schema; each message's log and publish time is when
// the change reached the recorder (the current values: when it started), in
// nanoseconds since the Unix epoch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Recording.h"
#include "Session.h"

namespace zelto::cli {

// The largest MCAP file play reads: it holds every write in memory, as it
// does for a recording of its own.
inline constexpr size_t kMaxMcapBytes = 256u << 20;

// As RunRecord, in MCAP.
int RunRecordMcap(Session& s, const std::string& path, const std::string& prefix, double duration,
                  Waiter& waiter);

// The writes of an MCAP file, in the order of their times, or nothing with
// the problem in *error. A message is played when its channel is JSON, its
// topic a key a client may write and its payload a value of a table kind
// ({"value": V} or V alone; of the schema's kind when the schema is one of
// ours); the others are counted in *skipped. `line` numbers the messages.
std::optional<Recording> ParseMcapRecording(std::string_view file, std::string* error, size_t* skipped);

}  // namespace zelto::cli
