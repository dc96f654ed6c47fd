// JsonWriter.cpp: see JsonWriter.h.
#include "net/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "net/TextRules.h"
#include "net/ValueText.h"

namespace zelto::net::json_writer {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// An empty vector gives "[]". The append callback gets only the element, so it must write to the
// same string as out.
template <typename T, typename AppendElement>
void AppendArray(std::string& out, const std::vector<T>& elements, AppendElement append) {
  out += '[';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    append(elements[i]);
  }
  out += ']';
}

}  // namespace

// Bytes from run up to i are pending and get copied in one append when an escape, a bad byte or
// the end stops the run.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not copied yet
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and fail the
    // range tests.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t next = i;
      // Well-formed sequences stay in the run. On failure next is one past i, so a truncated E2 82
      // gives two replacement characters.
      if (NextUtf8(s, &next)) {
        i = next;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += kReplacement;
      i = next;  // one byte on
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// REQUIRES: d is finite, since "inf" would come out as "inf.0".
void AppendFiniteDouble(std::string& out, double d) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;  // 32 bytes hold any double's shortest form
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  // 1.0 prints as "1" and becomes "1.0"; "1e+300" stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void AppendInteger(std::string& out, int64_t n) {
  // The longest int64_t, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

void AppendDouble(std::string& out, double d) {
  if (std::isfinite(d)) return AppendFiniteDouble(out, d);
  out += '"';
  // FormatDouble calls AppendFiniteDouble only for finite values, so here it returns a bare name
  // that needs no escaping.
  out += FormatDouble(d);
  out += '"';
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case ZELTO_BOOLEAN:
      out += value.GetBoolean() ? "true" : "false";
      return;
    case ZELTO_DOUBLE:
      return AppendDouble(out, value.GetDouble());
    case ZELTO_STRING:
      return AppendString(out, value.GetString());
    case ZELTO_BOOLEAN_ARRAY:
      // Booleans in arrays are held as ints; any nonzero one is written as true.
      return AppendArray(out, value.GetBooleanArray(), [&](int b) { out += b ? "true" : "false"; });
    case ZELTO_DOUBLE_ARRAY:
      return AppendArray(out, value.GetDoubleArray(), [&](double d) { AppendDouble(out, d); });
    default:
      out += "null";
  }
}

}  // namespace zelto::net::json_writer
