// MessageDecoder.h: turns the frames of docs/protocol.md into messages.
//
// Pure functions: no I/O, no instance, no threads, no exceptions for any
// input (only std::bad_alloc). Any thread may call them. They are the part
// of the network code that sees untrusted bytes first, so they are kept
// apart to be tested and fuzzed on their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/WireMessages.h"
#include "zelto/zelto.h"

namespace zelto::net {

// A client's frame: see ClientMessage for what each type carries.
ClientMessage DecodeClientMessage(std::string_view text, const CodecLimits& limits);

// A server's frame, as a client reads it: see ServerMessage.
ServerMessage DecodeServerMessage(std::string_view text);

// A value of `kind` from its JSON text as an entry's "value" member holds it
// (`[0.5, "NaN"]` for a double[]), within the limits; null with the reason
// otherwise.
std::shared_ptr<Value> DecodeValueText(ZELTO_Type kind, std::string_view text, const CodecLimits& limits,
                                       std::string* why);

}  // namespace zelto::net
