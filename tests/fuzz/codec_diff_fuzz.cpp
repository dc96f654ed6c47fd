// codec_diff_fuzz.cpp: the one-pass decoder must give, for any bytes, what the
// tree-based one it replaced (TreeCodec.h) gave: the same client message,
// server message and value, to the bit, under the default limits and under
// tiny ones. Any difference aborts.
//
// Two differences are by intent:
//  - the number -0 (no fraction, no exponent) is -0.0 now, where the tree
//    read it as the integer 0 and so as +0.0;
//  - a NUL byte, which JSON allows nowhere, makes any frame bad JSON now,
//    where the tree took it for the end of the text and read what came
//    before. Such an input is refused, and what the tree gave for it is
//    compared with what the decoder gives for the text before the NUL.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TreeCodec.h"
#include "net/MessageCodec.h"

using zelto::Value;
using namespace zelto::net;

namespace {

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "the decoders differ: %s\n", what);
  std::abort();
}

void Check(bool same, const char* what) {
  if (!same) Differ(what);
}

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The same bits, or -0.0 where the tree had the integer 0 (see above).
bool SameDouble(double now, double tree) {
  return Bits(now) == Bits(tree) || (now == 0 && tree == 0 && !std::signbit(tree));
}

bool SameValue(const std::shared_ptr<const Value>& now, const std::shared_ptr<const Value>& tree) {
  if (!now || !tree) return !now && !tree;
  if (now->type() != tree->type()) return false;
  switch (now->type()) {
    case ZELTO_DOUBLE:
      return SameDouble(now->GetDouble(), tree->GetDouble());
    case ZELTO_DOUBLE_ARRAY: {
      const auto& a = now->GetDoubleArray();
      const auto& b = tree->GetDoubleArray();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameDouble(a[i], b[i])) return false;
      return true;
    }
    default:
      return *now == *tree;
  }
}

void SameError(const WireError& now, const WireError& tree) {
  Check(now.code == tree.code, "error code");
  Check(now.key == tree.key, "error key");
  Check(now.message == tree.message, "error message");
  Check(now.id == tree.id, "error id");
}

void SameClientMessage(const ClientMessage& now, const ClientMessage& tree) {
  Check(now.type == tree.type, "client message type");
  Check(now.id == tree.id, "id");
  Check(now.version == tree.version, "version");
  Check(now.name == tree.name, "name");
  Check(now.token == tree.token, "token");
  Check(now.console == tree.console, "console");
  Check(now.entryCount == tree.entryCount, "entry count");
  Check(now.writes.size() == tree.writes.size(), "number of writes");
  for (size_t i = 0; i < now.writes.size(); ++i) {
    Check(now.writes[i].key == tree.writes[i].key, "write key");
    Check(SameValue(now.writes[i].value, tree.writes[i].value), "write value");
  }
  Check(now.errors.size() == tree.errors.size(), "number of errors");
  for (size_t i = 0; i < now.errors.size(); ++i) SameError(now.errors[i], tree.errors[i]);
}

void SameServerMessage(const ServerMessage& now, const ServerMessage& tree) {
  Check(now.type == tree.type, "server message type");
  Check(now.problem == tree.problem, "problem");
  Check(now.id == tree.id, "server message id");
  Check(now.applied == tree.applied && now.refused == tree.refused, "ack counts");
  Check(now.skipped == tree.skipped, "skipped");
  SameError(now.error, tree.error);
  Check(now.entries.size() == tree.entries.size(), "number of entries");
  for (size_t i = 0; i < now.entries.size(); ++i) {
    Check(now.entries[i].key == tree.entries[i].key, "entry key");
    Check(now.entries[i].own == tree.entries[i].own, "entry own");
    Check(SameValue(now.entries[i].value, tree.entries[i].value), "entry value");
  }
  Check(now.settled.size() == tree.settled.size(), "number of settled");
  for (size_t i = 0; i < now.settled.size(); ++i) {
    Check(now.settled[i].key == tree.settled[i].key, "settled key");
    Check(now.settled[i].reason == tree.settled[i].reason, "settled reason");
    Check(SameValue(now.settled[i].value, tree.settled[i].value), "settled value");
  }
}

bool WellFormed(std::string_view s) {
  for (size_t pos = 0; pos < s.size();)
    if (!NextUtf8(s, &pos)) return false;
  return true;
}

// Both encodings of the same message read back to the same document (the
// order of members may differ). Where the input was ill-formed UTF-8 the
// writer now puts one U+FFFD for each byte that starts no character, as in
// every other frame, where the tree put one for each cut sequence: then the
// encoding need only be JSON.
void SameDocument(const std::string& now, const std::string& tree, bool wellFormed) {
  const auto a = nlohmann::json::parse(now, nullptr, false);
  const auto b = nlohmann::json::parse(tree, nullptr, false);
  if (a.is_discarded() || (wellFormed && a != b)) {
    std::fprintf(stderr, "now:  %s\ntree: %s\n", now.c_str(), tree.c_str());
    Differ("encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CodecLimits tiny;
  tiny.maxKeyBytes = 6;
  tiny.maxStringBytes = 3;
  tiny.maxEntriesPerMessage = 2;
  tiny.maxArrayElements = 2;
  tiny.maxNameBytes = 3;
  const size_t nul = text.find('\0');
  const std::string_view before = text.substr(0, nul);
  if (nul != std::string_view::npos) {
    Check(DecodeClientMessage(text, tiny).errors.at(0).code == code::kBadJson, "NUL: client message");
    Check(DecodeServerMessage(text).problem == "the frame is not a JSON object", "NUL: server message");
    std::string why;
    Check(!DecodeValueText(ZELTO_DOUBLE, text, tiny, &why) && why == "not valid JSON", "NUL: value text");
  }
  for (const CodecLimits& limits : {CodecLimits{}, tiny}) {
    SameClientMessage(DecodeClientMessage(before, limits), tree_codec::DecodeClientMessage(text, limits));
    // One kind per input keeps the target fast; the inputs cover them all.
    const ZELTO_Type kinds[] = {ZELTO_BOOLEAN,       ZELTO_DOUBLE,       ZELTO_STRING,
                                ZELTO_BOOLEAN_ARRAY, ZELTO_DOUBLE_ARRAY, ZELTO_UNASSIGNED};
    const ZELTO_Type kind = kinds[size % std::size(kinds)];
    std::string why, treeWhy;
    const std::shared_ptr<const Value> now = DecodeValueText(kind, before, limits, &why);
    Check(SameValue(now, tree_codec::DecodeValueText(kind, text, limits, &treeWhy)), "value text");
    Check(why == treeWhy, "value text reason");
  }
  SameServerMessage(DecodeServerMessage(before), tree_codec::DecodeServerMessage(text));

  // The rare frames, now written directly, from the input's halves.
  const std::string_view first = text.substr(0, size / 2), second = text.substr(size / 2);
  int64_t id = 0;
  if (size > 0) std::memcpy(&id, data, std::min(size, sizeof id));
  const bool wellFormed = WellFormed(first) && WellFormed(second);
  SameDocument(EncodeHello(first, second, size % 2 == 1),
               tree_codec::EncodeHello(first, second, size % 2 == 1), wellFormed);
  SameDocument(EncodePing(id), tree_codec::EncodePing(id), true);
  SameDocument(EncodePong(id), tree_codec::EncodePong(id), true);
  SameDocument(EncodePong(std::nullopt), tree_codec::EncodePong(std::nullopt), true);
  const WireError error{std::string(first), std::string(second), std::string(text),
                        size % 3 ? std::optional(id) : std::nullopt};
  SameDocument(EncodeError(error), tree_codec::EncodeError(error), wellFormed);
  return 0;
}
