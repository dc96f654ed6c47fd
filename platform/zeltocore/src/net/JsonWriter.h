// JsonWriter.h: appends JSON text to a string, for the frames the server
// sends most (updates, snapshots, acks) and the client's sets.
//
// Building a document tree only to print it cost more than the rest of a
// write's path; these append straight into the frame. The output is what a
// general JSON writer would produce, up to the order of members: strings are
// escaped (ill-formed UTF-8 becomes U+FFFD, as the protocol's text frames must
// be UTF-8), doubles take their shortest form that reads back to the same
// bits, always with a fraction or exponent so that no reader takes them for
// integers (-0.0 stays negative).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelto/zelto.h"

namespace zelto::net::json_writer {

// s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
// A finite double (the protocol writes non-finite ones as strings).
void AppendFiniteDouble(std::string& out, double d);
void AppendInteger(std::string& out, int64_t n);
// A double as the protocol writes it, alone or in an array: a number, or
// "NaN", "Infinity" or "-Infinity" as a string.
void AppendDouble(std::string& out, double d);
// The protocol's form of a value: true/false, a double, a string, or an
// array of booleans or doubles. REQUIRES: a value of one of those kinds.
void AppendValue(std::string& out, const Value& value);

}  // namespace zelto::net::json_writer
