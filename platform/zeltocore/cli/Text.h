// Text.h: how the command-line client writes keys and values where a
// terminal may read them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "zelto/zelto.h"

namespace zelto::cli {

// A key or a message as the terminal gets it: the server's own keys are not
// checked, and its messages may quote what a client sent. Every character
// UnsafeCharOf flags becomes an escape (\u202e, \U000e0001 past U+FFFF), a
// byte that is not UTF-8 becomes \xff, and a backslash is doubled, so that no
// key prints as another key's escaped form.
std::string Printable(std::string_view text);

// JSON text with the characters UnsafeCharOf flags written as JSON escapes;
// the JSON writer escapes C0 controls itself but leaves DEL, C1 and format
// characters raw. It stays valid JSON of the same meaning: outside its
// strings JSON text is ASCII.
std::string PrintableJson(std::string_view json);

// A value as the CLI prints it: true/false, a double as the protocol writes
// it, a string quoted with JSON's escapes.
std::string ValueText(const Value& value);

// True for text that reads as a number, signed or not: digits with a point
// and an exponent or not, Infinity, NaN (and the other spellings of those
// a number parser takes, so that they are refused as values, not options).
bool LooksLikeNumber(std::string_view text);

// "2025-05-01T10:00:00.123Z": a time, or now, in UTC, to the millisecond.
std::string UtcText(std::chrono::system_clock::time_point t);
std::string UtcNow();

}  // namespace zelto::cli
