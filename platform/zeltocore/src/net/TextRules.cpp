// TextRules.cpp: the key rules and the characters no terminal is shown.
#include "net/TextRules.h"

#include <cstdio>

namespace zelto::net {

// Keeps whole sequences only: a cut name or type must still be UTF-8.
std::string CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// A hello's name as the server keeps it: it ends up in log lines on the
// operator's terminal, so no control sequences, no line breaks, nothing that
// reorders or hides text.
std::string CleanName(std::string_view name, size_t maxBytes) {
  const std::string cut = CutUtf8(name, maxBytes);
  std::string clean;
  for (size_t pos = 0; pos < cut.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(cut, &pos);
    if (!c || UnsafeCharOf(*c) != UnsafeChar::kNone) {
      clean += '?';
    } else {
      clean.append(cut, at, pos - at);
    }
  }
  return clean;
}

namespace {

// "U+202E".
std::string CodePointName(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

}  // namespace

std::optional<std::string> CheckKey(std::string_view key, size_t maxKeyBytes) {
  if (key.empty()) return std::string("the key is empty");
  if (key.front() != '/') return std::string("the key must start with '/'");
  if (key.size() > maxKeyBytes) return "the key is longer than " + std::to_string(maxKeyBytes) + " bytes";
  // "//ostrel/x" or "/ostrel/x/" would show as the host's "/ostrel/x" wherever
  // a key is shown as a path of names.
  if (key.back() == '/') return std::string("the key ends with '/': its last segment is empty");
  for (size_t pos = 0; pos < key.size();) {
    // Printable ASCII, nearly every key's every byte, needs no decoding.
    if (key[pos] >= 0x20 && key[pos] < 0x7F) {
      if (key[pos] == '/' && pos + 1 < key.size() && key[pos + 1] == '/')
        return std::string("the key holds an empty segment (\"//\")");
      ++pos;
      continue;
    }
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(key, &pos);
    if (!c) return "the key is not valid UTF-8 (at byte " + std::to_string(at) + ")";
    if (*c == '/' && pos < key.size() && key[pos] == '/')
      return std::string("the key holds an empty segment (\"//\")");
    switch (UnsafeCharOf(*c)) {
      case UnsafeChar::kControl:
        return "the key holds the control character " + CodePointName(*c);
      case UnsafeChar::kBidi:
        return "the key holds the bidirectional control " + CodePointName(*c);
      case UnsafeChar::kInvisible:
        return "the key holds the invisible character " + CodePointName(*c);
      case UnsafeChar::kNone:
        break;
    }
  }
  return std::nullopt;
}

UnsafeChar UnsafeCharOf(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return UnsafeChar::kControl;
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2066 && c <= 0x2069))
    return UnsafeChar::kBidi;
  // Soft hyphen, Mongolian vowel separator, zero-width space and joiners, word
  // joiner and invisible operators, the deprecated format controls, the byte
  // order mark, interlinear annotation marks and tag characters: none shows.
  if (c == 0x00AD || c == 0x180E || (c >= 0x200B && c <= 0x200D) || (c >= 0x2060 && c <= 0x2064) ||
      (c >= 0x206A && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE007F))
    return UnsafeChar::kInvisible;
  return UnsafeChar::kNone;
}

std::optional<char32_t> NextUtf8(std::string_view s, size_t* pos) {
  const size_t start = *pos;
  const auto lead = static_cast<unsigned char>(s[start]);
  ++*pos;
  if (lead < 0x80) return lead;
  size_t trail = 0;
  char32_t c = 0;
  // The second byte's range rules out overlong forms (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() - start - 1 < trail) return std::nullopt;
  for (size_t i = 1; i <= trail; ++i) {
    const auto b = static_cast<unsigned char>(s[start + i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  *pos = start + 1 + trail;
  return c;
}

}  // namespace zelto::net
