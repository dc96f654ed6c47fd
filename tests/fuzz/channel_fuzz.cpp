// channel_fuzz.cpp: the decoding of channel-protocol requests must survive
// any bytes, keep what it accepts within the limits, and read back what it
// accepted once written out again.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "net/ChannelCodec.h"
#include "net/MessageCodec.h"

using namespace zelto::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CodecLimits limits;
  // Half the inputs see every key as a double already there.
  const bool known = size > 0 && (data[0] & 1);
  channel::Request r = channel::DecodeRequest(
      text, limits, [known](std::string_view) { return known ? ZELTO_DOUBLE : ZELTO_UNASSIGNED; });

  if (r.op == channel::Op::kInvalid && r.problem.empty()) std::abort();
  if (r.writes.size() + r.errors.size() > limits.maxEntriesPerMessage) std::abort();
  if (r.subscriptions.size() > channel::kMaxSubscriptions) std::abort();
  if (r.op != channel::Op::kSetParameters) return 0;

  std::map<std::string, ZELTO_Type> kinds;
  std::vector<zelto::EntryInfo> written;
  for (const auto& w : r.writes) {
    if (!w.value || CheckKey(w.key, limits.maxKeyBytes)) std::abort();
    if (w.value->IsString() && w.value->GetString().size() > limits.maxStringBytes) std::abort();
    if (w.value->GetDoubleArray().size() > limits.maxArrayElements) std::abort();
    if (w.value->GetBooleanArray().size() > limits.maxArrayElements) std::abort();
    if (!kinds.emplace(w.key, w.value->type()).second) return 0;  // a key twice: its kind is ambiguous
    written.push_back(zelto::EntryInfo{w.key, 0, w.value});
  }
  // What was accepted, written out as the server answers it and sent back
  // as a set, reads back the same.
  std::string again = channel::EncodeParameterValues(written, std::nullopt);
  const std::string_view head = "{\"op\":\"parameterValues\"";
  if (again.compare(0, head.size(), head) != 0) std::abort();
  again.replace(0, head.size(), "{\"op\":\"setParameters\"");
  channel::Request back = channel::DecodeRequest(again, limits, [&](std::string_view key) {
    auto it = kinds.find(std::string(key));
    return it == kinds.end() ? ZELTO_UNASSIGNED : it->second;
  });
  if (back.op != channel::Op::kSetParameters || back.writes.size() != r.writes.size()) std::abort();
  for (size_t i = 0; i < r.writes.size(); ++i) {
    if (back.writes[i].key != r.writes[i].key) std::abort();
    if (!(*back.writes[i].value == *r.writes[i].value)) std::abort();
  }
  return 0;
}
