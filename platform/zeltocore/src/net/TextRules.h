// TextRules.h: which keys a client may write, and which characters are kept
// from a terminal (protocol.h states the rules; this is their one code).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zelto/protocol.h"

namespace zelto::net {

using ::zelto::UnsafeChar;

// Null when a client may write `key`, else the reason (for a bad_key error):
// a path of non-empty segments ("/a/b"), at most maxKeyBytes of UTF-8, with
// no character that UnsafeCharOf flags.
std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes);

// The class of a character under the key rules (protocol.h).
UnsafeChar UnsafeCharOf(char32_t c);

// Client text made safe to print (protocol.h's CleanText): a hello's name.
std::string CleanName(std::string_view name, size_t maxBytes);

// The well-formed UTF-8 sequence at s[*pos] (no overlong forms, surrogates or
// values past U+10FFFF), moving *pos past it; nothing, with *pos moved one
// byte, when no such sequence starts there. *pos must be < s.size().
std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos);

// s cut to at most n bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view s, size_t n);

}  // namespace zelto::net
