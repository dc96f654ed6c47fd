// JsonReader.cpp: see JsonReader.h.
#include "net/JsonReader.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "net/TextRules.h"

namespace zelto::net {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a valid code point: ScanEscape has already refused lone surrogates, and a surrogate pair
// cannot go beyond U+10FFFF. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Exponents are only compared with a double's range, so they saturate far
// beyond it instead of overflowing.
constexpr int64_t kExponentCap = int64_t{1} << 40;

}  // namespace

// Empty text, as ReadNumber returns on failure, leaves d at 0, so the result alone does not reveal
// a failed read.
double NumberToDouble(const JsonNumber& n) {
  double d = 0;
  const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
  (void)end;
  // The reader let through no number beyond a double's range, so out of
  // range here means below the smallest subnormal, which reads as zero.
  if (ec == std::errc::result_out_of_range) return !n.text.empty() && n.text[0] == '-' ? -0.0 : 0.0;
  return d;
}

// Goes by how the number is written, not by its value: 1.0 and 1e3 are not integral and give
// nothing. Neither does a number out of range, so 9223372036854775808 is refused here but fits
// NumberToUint64.
std::optional<int64_t> NumberToInt64(const JsonNumber& n) {
  int64_t v = 0;
  if (!n.integral) return std::nullopt;
  const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> NumberToUint64(const JsonNumber& n) {
  uint64_t v = 0;
  // The sign alone decides, so -0 is refused here although NumberToInt64 reads it as 0.
  if (!n.integral || n.text.empty() || n.text[0] == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size()) return std::nullopt;
  return v;
}

JsonReader::JsonReader(std::string_view text) : m_text(text) {
  // A leading byte order mark is skipped. No JSON value starts with EF, so any other text that
  // does fails at once.
  if (!m_text.empty() && m_text[0] == '\xEF') {
    if (m_text.substr(0, 3) != "\xEF\xBB\xBF") {
      Fail();
      return;
    }
    m_pos = 3;
  }
}

void JsonReader::Fail() {
  m_failed = true;
  // Moving to the end leaves later reads no input to consume and keeps m_pos a valid offset for
  // substr.
  m_pos = m_text.size();
}

// Returns the index of the first byte from i on that cannot be copied as it stands: a quote, a
// backslash, a control character, the start of ill-formed UTF-8, or the end of the text. It does
// not move m_pos, so the caller decides what the stop means.
size_t JsonReader::PlainEnd(size_t i) const {
  while (i < m_text.size()) {
    const auto c = static_cast<unsigned char>(m_text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) return i;
    size_t next = i;
    if (!NextUtf8(m_text, &next)) return i;
    i = next;
  }
  return i;
}

// Starts just after the backslash. A null `out` checks the escape without storing it. On false
// m_pos may be left inside the escape; ScanString then calls Fail.
bool JsonReader::ScanEscape(std::string* out) {
  if (m_pos >= m_text.size()) return false;
  const char e = m_text[m_pos++];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return false;
  }
  if (e != 'u') {
    if (out) *out += plain;
    return true;
  }
  auto hex4 = [this](char32_t* v) {
    // m_pos never exceeds the size here, so the unsigned subtraction cannot wrap.
    if (m_text.size() - m_pos < 4) return false;
    *v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int d = HexDigit(m_text[m_pos + i]);
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<char32_t>(d);
    }
    m_pos += 4;
    return true;
  };
  char32_t c = 0;
  if (!hex4(&c)) return false;
  if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a low surrogate first
  if (c >= 0xD800 && c <= 0xDBFF) {
    char32_t low = 0;
    if (m_text.substr(m_pos, 2) != "\\u") return false;
    m_pos += 2;
    if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) AppendUtf8(out, c);
  return true;
}

// Starts after the opening quote and ends after the closing one. It appends to `out` without
// clearing it, which ReadString relies on to keep the prefix it has already copied.
bool JsonReader::ScanString(std::string* out) {
  for (;;) {
    const size_t end = PlainEnd(m_pos);
    if (out) out->append(m_text, m_pos, end - m_pos);
    // Past the plain bytes: the closing quote, an escape, or an error (the
    // end of the text, a control character or ill-formed UTF-8).
    if (end < m_text.size() && m_text[end] == '"') {
      m_pos = end + 1;
      return true;
    }
    if (end == m_text.size() || m_text[end] != '\\') break;
    m_pos = end + 1;
    if (!ScanEscape(out)) break;
  }
  Fail();
  return false;
}

// Without escapes the result points into the text and nothing is copied; otherwise it points into
// `scratch` and lasts only until that is changed. An empty result may be an empty string or a
// failure, which m_failed tells apart.
std::string_view JsonReader::ReadString(std::string* scratch) {
  if (!Expect('"')) return {};
  const size_t start = m_pos;
  const size_t end = PlainEnd(start);
  if (end < m_text.size() && m_text[end] == '"') {
    m_pos = end + 1;
    return m_text.substr(start, end - start);
  }
  scratch->assign(m_text, start, end - start);
  m_pos = end;
  if (!ScanString(scratch)) return {};
  return *scratch;
}

// Also consumes the colon, leaving m_pos at the member's value. With a null `scratch`, as Skip
// passes, the name is checked but comes back empty.
std::string_view JsonReader::ReadName(std::string* scratch) {
  SkipSpace();
  if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
    Fail();
    return {};
  }
  std::string_view name;
  if (scratch != nullptr) {
    name = ReadString(scratch);
  } else {
    ++m_pos;
    ScanString(nullptr);
  }
  if (!Expect(':')) return {};
  SkipSpace();
  return name;
}

// Checks the grammar and the range without converting, except in the one borderline case at the
// end.
bool JsonReader::ScanNumber(bool* integral) {
  const size_t n = m_text.size();
  size_t i = m_pos;
  if (i < n && m_text[i] == '-') ++i;
  // The number is 0.d1d2... times ten to the `magnitude`, d1 the first digit
  // that is not zero: enough to tell whether it can overflow a double.
  int64_t magnitude = 0;
  bool zero = true;
  // A leading zero stands alone: of 01 only the 0 is taken, and the 1 is left for the next read.
  if (i < n && m_text[i] == '0') {
    ++i;
  } else if (i < n && IsDigit(m_text[i])) {
    zero = false;
    while (i < n && IsDigit(m_text[i])) {
      ++i;
      ++magnitude;
    }
  } else {
    return false;
  }
  *integral = true;
  if (i < n && m_text[i] == '.') {
    *integral = false;
    ++i;
    if (i >= n || !IsDigit(m_text[i])) return false;
    for (; i < n && IsDigit(m_text[i]); ++i) {
      // Only zeros before the first nonzero digit shift the magnitude: 0.0012 is 0.12e-2, so it
      // ends at -2, while 123 ends at 3.
      if (!zero) continue;
      if (m_text[i] == '0') {
        --magnitude;
      } else {
        zero = false;
      }
    }
  }
  if (i < n && (m_text[i] == 'e' || m_text[i] == 'E')) {
    *integral = false;
    ++i;
    bool negative = false;
    if (i < n && (m_text[i] == '+' || m_text[i] == '-')) negative = m_text[i++] == '-';
    if (i >= n || !IsDigit(m_text[i])) return false;
    int64_t exponent = 0;
    for (; i < n && IsDigit(m_text[i]); ++i) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (m_text[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  const size_t start = m_pos;
  m_pos = i;
  // DBL_MAX is about 1.8e308: below 1e308 nothing overflows, from 1e309 on
  // everything does, and in between the conversion decides.
  if (zero || magnitude <= 308) return true;
  if (magnitude >= 310) return false;
  double d = 0;
  // Only magnitude 309 gets here: 1.7e308 converts and passes, 2e308 is out of range and fails.
  return std::from_chars(m_text.data() + start, m_text.data() + i, d).ec == std::errc();
}

JsonNumber JsonReader::ReadNumber() {
  SkipSpace();
  const size_t start = m_pos;
  JsonNumber number;
  if (m_failed || !ScanNumber(&number.integral)) {
    Fail();
    return {};
  }
  number.text = m_text.substr(start, m_pos - start);
  return number;
}

// Does not report which literal it found, and leaves whatever follows it to the next read.
void JsonReader::ReadLiteral() {
  SkipSpace();
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (m_text.substr(m_pos, literal.size()) == literal) {
      m_pos += literal.size();
      return;
    }
  }
  Fail();
}

// Walks nested containers with a string as its stack instead of recursion, so deep nesting costs
// one byte a level and no call stack. In {"a":[1,2]} the stack grows to }] and is popped back to
// empty, which ends the loop.
void JsonReader::Skip() {
  // The closing bracket of each open container, innermost last.
  std::string open;
  do {
    switch (Peek()) {
      case JsonType::kInvalid:
        return;
      case JsonType::kObject:
        ++m_pos;
        // An empty container counts as a finished value, so it goes straight to the closing step
        // below and never onto the stack.
        if (Accept('}')) break;
        open += '}';
        ReadName(nullptr);
        // Goes to the loop's condition, which stops after a failed name and otherwise leads on to
        // the member's value.
        continue;
      case JsonType::kArray:
        ++m_pos;
        if (Accept(']')) break;
        open += ']';
        continue;
      case JsonType::kString:
        ++m_pos;
        ScanString(nullptr);
        break;
      case JsonType::kNumber:
        ReadNumber();
        break;
      default:
        ReadLiteral();
    }
    // After a value: close what ends here, then go on with the next member
    // or element, if any.
    while (!m_failed && !open.empty()) {
      if (Accept(',')) {
        // A comma in an object must be followed by a name, so {"a":1,} fails here.
        if (open.back() == '}') ReadName(nullptr);
        break;
      }
      if (!Expect(open.back())) return;
      open.pop_back();
    }
  } while (!m_failed && !open.empty());
}

bool JsonReader::AtEnd() {
  // Tested first because Fail moves m_pos to the end, which would otherwise pass for a complete
  // read.
  if (m_failed) return false;
  SkipSpace();
  return m_pos == m_text.size();
}

}  // namespace zelto::net
