// ValueReader.h: reads one typed value of an entry from JSON, for the
// decoder (MessageDecoder.cpp) alone.
//
// Pure functions; any thread may call them. Nothing throws on bad input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/JsonReader.h"
#include "net/WireMessages.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto::net {

// A value read as one kind: the value, or null with the reason and the
// error's code.
struct ValueRead {
  std::shared_ptr<Value> value;
  std::string why;
  std::string_view code = code::kBadValue;
};

// The next value, whatever it is, read as a value of `kind` within the
// limits; *scratch is a buffer the reader may reuse between calls.
ValueRead ReadValue(JsonReader& r, ZELTO_Type kind, const CodecLimits& limits, std::string* scratch);

}  // namespace zelto::net
