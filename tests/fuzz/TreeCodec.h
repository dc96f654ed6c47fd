// TreeCodec.h: the tree-based decoder (and the encoders it wrote through a
// document) that the library's one-pass decoder replaced, as the reference
// the differential fuzz target compares with. Same contracts as
// net/MessageCodec.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/MessageCodec.h"

namespace tree_codec {

zelto::net::ClientMessage DecodeClientMessage(std::string_view text, const zelto::net::CodecLimits& limits);
zelto::net::ServerMessage DecodeServerMessage(std::string_view text);
std::shared_ptr<zelto::Value> DecodeValueText(ZELTO_Type kind, std::string_view text,
                                              const zelto::net::CodecLimits& limits, std::string* why);
std::string EncodeHello(std::string_view name, std::string_view token, bool console);
std::string EncodePing(int64_t id);
std::string EncodePong(std::optional<int64_t> id);
std::string EncodeError(const zelto::net::WireError& error);

}  // namespace tree_codec
