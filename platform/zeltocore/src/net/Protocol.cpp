// Protocol.cpp: the text forms of protocol.h, exported from the library and
// answered by the codec itself, so that a tool reads and writes exactly what
// the server and the client do.
#include "zelto/protocol.h"

#include <nlohmann/json.hpp>

#include "net/Address.h"
#include "net/ChannelCodec.h"
#include "net/JsonWriter.h"
#include "net/MessageCodec.h"

namespace zelto {

namespace {

// kDefaultUrl is spelled out; it must name kDefaultPort and kWebSocketPath.
constexpr bool DefaultUrlAgrees() {
  std::string_view url = kDefaultUrl;
  const std::string_view path = kWebSocketPath;
  if (!url.starts_with("ws://") || !url.ends_with(path)) return false;
  url.remove_suffix(path.size());
  const size_t colon = url.rfind(':');
  return colon != std::string_view::npos && net::ParsePort(url.substr(colon + 1)) == kDefaultPort;
}
static_assert(DefaultUrlAgrees());
static_assert(kMaxClientFrameBytes < kMaxFrameBytes);

}  // namespace

std::string_view KindName(ZELTO_Type type) { return net::KindName(type); }

ZELTO_Type KindFromName(std::string_view name) { return net::KindFromName(name); }

std::string FormatDouble(double v) { return net::FormatDouble(v); }

std::string FormatValueMessage(const Value& value) { return net::channel::EncodePayload(value); }

std::string ValueMessageSchema(ZELTO_Type kind) { return net::channel::SchemaOf(kind); }

std::string ValueMessageSchemaName(ZELTO_Type kind) { return net::channel::SchemaNameOf(kind); }

std::shared_ptr<Value> ParseValueMessage(std::string_view json, ZELTO_Type kind, std::string* why) {
  return net::channel::DecodeMessageValue(json, kind, net::CodecLimits{}, why);
}

std::string FormatValue(const Value& value) {
  std::string out;
  net::json_writer::AppendValue(out, value);
  return out;
}

std::string FormatEntry(std::string_view key, const Value& value) { return net::EncodeEntry(key, value); }

std::shared_ptr<Value> ParseValue(ZELTO_Type kind, std::string_view json, std::string* why) {
  std::string unused;
  return net::DecodeValueText(kind, json, net::CodecLimits{}, why != nullptr ? why : &unused);
}

std::optional<RemoteWrite> ParseEntry(std::string_view json, std::string* why) {
  std::string unused;
  if (why == nullptr) why = &unused;
  // Parsed first so that the text is one object and nothing more, then put
  // through the decoder a server runs on a set.
  nlohmann::json entry = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (entry.is_discarded() || !entry.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  nlohmann::json set = {{"type", "set"}, {"entries", nlohmann::json::array()}};
  set["entries"].push_back(std::move(entry));
  net::ClientMessage decoded = net::DecodeClientMessage(
      set.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), net::CodecLimits{});
  if (!decoded.errors.empty()) {
    const net::WireError& e = decoded.errors.front();
    *why = e.code + ": " + e.message;
    return std::nullopt;
  }
  if (decoded.writes.size() != 1) {
    *why = "not an entry";
    return std::nullopt;
  }
  return std::move(decoded.writes.front());
}

std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes) {
  return net::CheckKey(key, maxKeyBytes);
}

UnsafeChar UnsafeCharOf(char32_t c) { return net::UnsafeCharOf(c); }

std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos) { return net::NextUtf8(s, pos); }

std::string CleanText(std::string_view text, size_t maxBytes) { return net::CleanName(text, maxBytes); }

}  // namespace zelto
