// codec_fuzz.cpp: the server's decoding of client frames must survive any
// bytes, and what it accepts must encode and decode back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/MessageCodec.h"

using namespace zelto::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CodecLimits limits;
  ClientMessage m = DecodeClientMessage(text, limits);

  if (m.type == ClientMessageType::kInvalid && m.errors.size() != 1) std::abort();
  if (m.writes.size() > limits.maxEntriesPerMessage) std::abort();
  if (m.type != ClientMessageType::kSet) return 0;

  std::vector<WireEntry> entries;
  for (const auto& w : m.writes) {
    if (!w.value || CheckKey(w.key, limits.maxKeyBytes)) std::abort();
    if (w.value->IsString() && w.value->GetString().size() > limits.maxStringBytes) std::abort();
    if (w.value->GetDoubleArray().size() > limits.maxArrayElements) std::abort();
    if (w.value->GetBooleanArray().size() > limits.maxArrayElements) std::abort();
    entries.push_back(WireEntry{w.key, w.value, false});
  }
  // What was accepted travels again unchanged.
  ClientMessage again = DecodeClientMessage(EncodeSet(m.id, entries), limits);
  if (again.type != ClientMessageType::kSet || again.writes.size() != m.writes.size()) std::abort();
  for (size_t i = 0; i < m.writes.size(); ++i) {
    if (again.writes[i].key != m.writes[i].key) std::abort();
    if (!(*again.writes[i].value == *m.writes[i].value)) std::abort();
  }
  return 0;
}
