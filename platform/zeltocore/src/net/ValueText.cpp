// ValueText.cpp: kind names and the text of a double.
#include "net/ValueText.h"

#include <cmath>

#include "net/JsonWriter.h"

namespace zelto::net {

std::string_view KindName(ZELTO_Type type) {
  switch (type) {
    case ZELTO_BOOLEAN:
      return "boolean";
    case ZELTO_DOUBLE:
      return "double";
    case ZELTO_STRING:
      return "string";
    case ZELTO_BOOLEAN_ARRAY:
      return "boolean[]";
    case ZELTO_DOUBLE_ARRAY:
      return "double[]";
    default:
      return "unassigned";
  }
}

// Matches the exact, case-sensitive spellings KindName returns, so a kind added to one function
// must be added to the other. "unassigned" has no branch of its own and comes back as
// ZELTO_UNASSIGNED through the fallback.
ZELTO_Type KindFromName(std::string_view name) {
  if (name == "boolean") return ZELTO_BOOLEAN;
  if (name == "double") return ZELTO_DOUBLE;
  if (name == "string") return ZELTO_STRING;
  if (name == "boolean[]") return ZELTO_BOOLEAN_ARRAY;
  if (name == "double[]") return ZELTO_DOUBLE_ARRAY;
  return ZELTO_UNASSIGNED;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  // NaN and the infinities must be gone before AppendFiniteDouble, which is for finite values;
  // -0.0 is finite and goes there too.
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::string out;
  json_writer::AppendFiniteDouble(out, v);
  return out;
}

}  // namespace zelto::net
