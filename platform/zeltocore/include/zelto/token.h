// token.h: reading the access token that servers ask for and clients present.
#pragma once

#include <string>

#include "zelto/zelto.h"

namespace zelto {

// Reads the token from the file at path; white space around it is not part
// of it. On failure (unreadable, or nothing but white space) returns false
// and sets *error to a message naming the file. Either pointer may be null.
// Never logs the token.
ZELTO_API bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

}  // namespace zelto
