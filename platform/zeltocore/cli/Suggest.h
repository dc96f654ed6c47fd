// Suggest.h: the entries a mistyped key may have meant, for get and set.
#pragma once

#include <string>

#include "zelto/zelto.h"

namespace zelto::cli {

// "; did you mean K?" naming up to three entries of `inst` closest to `key`,
// or "" when none is close. A shell may have eaten or doubled a trailing '?'
// (a glob character), or a letter may be wrong: a key within two edits
// counts as close.
std::string DidYouMean(ZELTO_Inst inst, const std::string& key);

}  // namespace zelto::cli
