// Token.cpp: the access token from a file.
#include "zelto/token.h"

#include <fstream>
#include <sstream>

namespace zelto {

// Reads the whole file and trims spaces, tabs and line ends from both ends only; on failure *token
// keeps its old value.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::string unused;
  if (error == nullptr) error = &unused;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the token file " + path;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    *error = "the token file " + path + " holds no token";
    return false;
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  // Both indexes are inclusive: for " ab\n" first is 1 and last is 2, so 2 characters are kept.
  if (token != nullptr) *token = text.substr(first, last - first + 1);
  return true;
}

}  // namespace zelto
