// MessageEncoder.h: writes the frames of docs/protocol.md.
//
// Pure functions; any thread may call them. Every frame is written straight
// into its string (JsonWriter.h), no document tree between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/WireMessages.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace zelto::net {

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
