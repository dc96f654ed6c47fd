// ValueReader.cpp: a value read as its entry's kind, within the limits.
//
// Finite doubles keep their exact bits: the reader rounds correctly
// (std::from_chars), as the writer emits the shortest form that reads back
// the same.
#include "net/ValueReader.h"

#include <limits>
#include <optional>
#include <vector>

namespace zelto::net {

namespace {

// A double as the protocol carries it, alone or in an array: a number or one
// of the three strings of the non-finite values. Reads the next value
// whatever it is.
std::optional<double> ReadDouble(JsonReader& r, std::string* scratch) {
  switch (r.Peek()) {
    case JsonType::kNumber:
      return NumberToDouble(r.ReadNumber());
    case JsonType::kString: {
      const std::string_view s = r.ReadString(scratch);
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      return std::nullopt;
    }
    default:
      r.Skip();
      return std::nullopt;
  }
}

// The elements of an array value into *elements; false with the reason in
// *out when the value is no array, is longer than maxElements, or holds an
// element that readElement (which reads one element, whatever it is) does
// not take.
template <typename T, typename ReadElement>
bool ReadArrayValue(JsonReader& r, std::string_view kind, std::string_view elementRule, size_t maxElements,
                    ReadElement readElement, std::vector<T>* elements, ValueRead* out) {
  if (r.Peek() != JsonType::kArray) {
    r.Skip();
    out->why = "a " + std::string(kind) + " value must be a JSON array";
    return false;
  }
  size_t count = 0;
  bool bad = false;
  r.ReadArray([&] {
    if (++count > maxElements || bad) return;  // only checked from here on
    if (std::optional<T> element = readElement()) {
      elements->push_back(*element);
    } else {
      bad = true;
    }
  });
  if (count > maxElements) {
    out->why = "more than " + std::to_string(maxElements) + " elements in one array";
    out->code = code::kTooManyElements;
    return false;
  }
  if (bad) {
    out->why = "element " + std::to_string(elements->size()) + " of a " + std::string(kind) + " value is " +
               std::string(elementRule);
    return false;
  }
  return true;
}

}  // namespace

ValueRead ReadValue(JsonReader& r, ZELTO_Type kind, const CodecLimits& limits, std::string* scratch) {
  ValueRead out;
  switch (kind) {
    case ZELTO_BOOLEAN: {
      const JsonType t = r.Peek();
      if (t == JsonType::kTrue || t == JsonType::kFalse) {
        r.ReadLiteral();
        out.value = Value::MakeBoolean(t == JsonType::kTrue);
      } else {
        r.Skip();
        out.why = "a boolean value must be true or false";
      }
      break;
    }
    case ZELTO_DOUBLE:
      if (auto d = ReadDouble(r, scratch)) {
        out.value = Value::MakeDouble(*d);
      } else {
        out.why = "a double value must be a number, \"NaN\", \"Infinity\" or \"-Infinity\"";
      }
      break;
    case ZELTO_STRING: {
      if (r.Peek() != JsonType::kString) {
        r.Skip();
        out.why = "a string value must be a JSON string";
        break;
      }
      const std::string_view s = r.ReadString(scratch);
      if (s.size() > limits.maxStringBytes) {
        out.why = "string value longer than " + std::to_string(limits.maxStringBytes) + " bytes";
      } else {
        out.value = Value::MakeString(std::string(s));
      }
      break;
    }
    case ZELTO_BOOLEAN_ARRAY: {
      std::vector<int> elements;
      auto element = [&r]() -> std::optional<int> {
        const JsonType t = r.Peek();
        if (t != JsonType::kTrue && t != JsonType::kFalse) return std::nullopt;
        r.ReadLiteral();
        return t == JsonType::kTrue ? 1 : 0;
      };
      if (ReadArrayValue(r, "boolean[]", "not true or false", limits.maxArrayElements, element, &elements,
                         &out))
        out.value = Value::MakeBooleanArray(std::move(elements));
      break;
    }
    case ZELTO_DOUBLE_ARRAY: {
      std::vector<double> elements;
      if (ReadArrayValue(
              r, "double[]", "not a number, \"NaN\", \"Infinity\" or \"-Infinity\"", limits.maxArrayElements,
              [&] { return ReadDouble(r, scratch); }, &elements, &out))
        out.value = Value::MakeDoubleArray(std::move(elements));
      break;
    }
    default:
      r.Skip();
      out.why = "unknown kind";
  }
  return out;
}

}  // namespace zelto::net
