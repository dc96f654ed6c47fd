// JsonReader.h: reads JSON text in one pass, without building a tree, for the
// frames the server receives (sets above all) and the client's updates.
//
// The caller walks the document in order and takes each value as it comes:
// a string, a number, a literal, or an object or array through a callback
// per member or element; anything it does not want it skips. What the reader
// accepts is exactly RFC 8259 JSON, with a byte order mark allowed before the
// document (as the protocol always took it): strings must be well-formed
// UTF-8 with valid escapes (no lone surrogates), and a number that would not
// fit a double (1e999) is an error, not an infinity. The first error fails
// the reader for good: every call after it does nothing, so a caller checks
// Failed() once, at the end, before trusting what it read.
//
// Nothing here throws except std::bad_alloc, and nothing recurses on input:
// Skip() walks any nesting with a stack of its own; ReadObject and ReadArray
// nest only as deep as their callers do.
//
// One reader per document and per thread; the text must outlive the reader
// and every view it returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::net {

enum class JsonType { kInvalid, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// A number as written: its text (a valid JSON number whose value fits a
// double) and whether it has neither fraction nor exponent.
struct JsonNumber {
  std::string_view text;
  bool integral = false;
};

// The double a number denotes, correctly rounded ("-0" is -0.0; what is too
// small for a double is zero of the number's sign).
double NumberToDouble(const JsonNumber& n);
// The number when it is integral and within [INT64_MIN, INT64_MAX].
std::optional<int64_t> NumberToInt64(const JsonNumber& n);
// The number when it is integral and within [0, UINT64_MAX].
std::optional<uint64_t> NumberToUint64(const JsonNumber& n);

class JsonReader {
 public:
  // Steps over a byte order mark and whitespace at the start of `text`.
  explicit JsonReader(std::string_view text);

  bool Failed() const { return m_failed; }
  // Where the next value starts, or where the last one ended.
  size_t Offset() const { return m_pos; }
  // The text from `start` (an earlier Offset()) to here.
  std::string_view Since(size_t start) const { return m_text.substr(start, m_pos - start); }

  // The type of the next value (after whitespace), from its first byte;
  // kInvalid when no value starts there (and then the reader has failed).
  JsonType Peek() {
    SkipSpace();
    if (!m_failed && m_pos < m_text.size()) {
      switch (m_text[m_pos]) {
        case '{':
          return JsonType::kObject;
        case '[':
          return JsonType::kArray;
        case '"':
          return JsonType::kString;
        case 't':
          return JsonType::kTrue;
        case 'f':
          return JsonType::kFalse;
        case 'n':
          return JsonType::kNull;
        default:
          if (m_text[m_pos] == '-' || (m_text[m_pos] >= '0' && m_text[m_pos] <= '9'))
            return JsonType::kNumber;
      }
    }
    Fail();
    return JsonType::kInvalid;
  }

  // REQUIRES: Peek() returned the matching type. Each reads one value whole.
  // The decoded text of a string: a view into the document when it holds no
  // escape, else into *scratch (overwritten).
  std::string_view ReadString(std::string* scratch);
  JsonNumber ReadNumber();
  // true, false or null.
  void ReadLiteral();
  // Calls onMember(name) for each member, where name is a view that lasts
  // until the callback returns, and onMember reads or skips the member's
  // value (a value left unread is skipped).
  template <typename OnMember>
  void ReadObject(OnMember&& onMember);
  // Calls onElement() for each element, which reads or skips it.
  template <typename OnElement>
  void ReadArray(OnElement&& onElement);

  // Any value, checked and passed over, nested to any depth.
  void Skip();

  // True when only whitespace follows: the document ended where it should.
  bool AtEnd();

 private:
  // Called between any two tokens, so kept inline.
  void SkipSpace() {
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++m_pos;
    }
  }
  // Consumes the next byte when it is `c` (after whitespace).
  bool Accept(char c) {
    SkipSpace();
    if (m_failed || m_pos >= m_text.size() || m_text[m_pos] != c) return false;
    ++m_pos;
    return true;
  }
  // Consumes `c` after whitespace; fails when another byte is there.
  bool Expect(char c) {
    if (Accept(c)) return true;
    Fail();
    return false;
  }
  // The end of the run of bytes from i on that a string holds as they are
  // (no quote, backslash or control character; well-formed UTF-8).
  size_t PlainEnd(size_t i) const;
  // The body of a string after its opening quote, through the closing one;
  // appends its decoded bytes to *out when out is not null.
  bool ScanString(std::string* out);
  bool ScanEscape(std::string* out);
  bool ScanNumber(bool* integral);
  void Fail();
  // A member's name, its colon and the whitespace before the value; only
  // checked, not decoded, when scratch is null.
  std::string_view ReadName(std::string* scratch);

  std::string_view m_text;
  size_t m_pos = 0;
  bool m_failed = false;
};

template <typename OnMember>
void JsonReader::ReadObject(OnMember&& onMember) {
  if (!Expect('{')) return;
  if (Accept('}')) return;
  std::string scratch;
  do {
    const std::string_view name = ReadName(&scratch);
    if (m_failed) return;
    const size_t start = m_pos;
    onMember(name);
    if (m_failed) return;
    if (m_pos == start) Skip();
  } while (Accept(','));
  Expect('}');
}

template <typename OnElement>
void JsonReader::ReadArray(OnElement&& onElement) {
  if (!Expect('[')) return;
  if (Accept(']')) return;
  do {
    SkipSpace();
    const size_t start = m_pos;
    onElement();
    if (m_failed) return;
    if (m_pos == start) Skip();
  } while (Accept(','));
  Expect(']');
}

}  // namespace zelto::net
