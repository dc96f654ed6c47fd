// Text.cpp: escaping for the terminal, value text and time stamps.
#include "Text.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

void AppendEscape(std::string* out, const char* lead, uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*x", lead, digits, static_cast<unsigned>(value));
  out->append(text);
}

bool Unsafe(char32_t c) { return UnsafeCharOf(c) != UnsafeChar::kNone; }

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(text, &pos);
    if (!c) {
      // Without the cast to unsigned char, a byte such as 0xff could be sign-extended and print as
      // eight digits instead of two.
      AppendEscape(&out, "\\x", static_cast<unsigned char>(text[at]), 2);
    } else if (*c == '\\') {
      out += "\\\\";
    } else if (Unsafe(*c)) {
      AppendEscape(&out, *c > 0xFFFF ? "\\U" : "\\u", *c, *c > 0xFFFF ? 8 : 4);
    } else {
      out.append(text, at, pos - at);
    }
  }
  return out;
}

std::string PrintableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t pos = 0; pos < json.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = NextUtf8(json, &pos);
    if (!c) {
      out += "\\ufffd";  // the writer replaces ill-formed UTF-8: not reached
    } else if (*c > 0xFFFF && Unsafe(*c)) {
      const char32_t v = *c - 0x10000;
      AppendEscape(&out, "\\u", 0xD800 + (v >> 10), 4);
      AppendEscape(&out, "\\u", 0xDC00 + (v & 0x3FF), 4);
    } else if (Unsafe(*c)) {
      AppendEscape(&out, "\\u", *c, 4);
    } else {
      out.append(json, at, pos - at);
    }
  }
  return out;
}

std::string ValueText(const Value& value) {
  switch (value.type()) {
    case ZELTO_BOOLEAN:
      return value.GetBoolean() ? "true" : "false";
    case ZELTO_DOUBLE:
      return FormatDouble(value.GetDouble());
    case ZELTO_BOOLEAN_ARRAY:
    case ZELTO_DOUBLE_ARRAY:
      return FormatValue(value);
    default:
      return PrintableJson(
          nlohmann::json(value.GetString()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

bool LooksLikeNumber(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  // Only one sign may be taken off. from_chars accepts a minus itself, so "+-5" would otherwise
  // pass; a bare "-" is refused as well.
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  if (text == "Infinity" || text == "NaN") return true;
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // A number too large for a double still reads as one: "-1e999" is then passed on as a value of
  // set, and ValueFromArgument refuses it there.
  return end == text.data() + text.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

std::string UtcNow() { return UtcText(std::chrono::system_clock::now()); }

std::string UtcText(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The milliseconds go over strftime's terminating NUL: after the 19 characters of
  // "2025-05-01T10:00:00" comes ".123Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
  return text;
}

}  // namespace zelto::cli
