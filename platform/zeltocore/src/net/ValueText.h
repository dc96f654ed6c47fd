// ValueText.h: the protocol's names of the kinds, and its text of a double.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "zelto/zelto.h"

namespace zelto::net {

// "boolean", "double", "string", "boolean[]", "double[]"; "unassigned" for
// anything else.
std::string_view KindName(ZELTO_Type type);
// The kind of a name, ZELTO_UNASSIGNED when it is not one.
ZELTO_Type KindFromName(std::string_view name);

// A double as the protocol writes it: the shortest text that reads back to
// the same bits ("50.0", "0.1", "1e+300"), or "NaN", "Infinity", "-Infinity".
std::string FormatDouble(double v);

}  // namespace zelto::net
