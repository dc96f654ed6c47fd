// Env.h: sizes of long tests taken from the environment, so that CI can run
// them smaller under the sanitizers.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

// The integer in the environment variable `name`, or `fallback` when it is
// unset or empty. Throws std::invalid_argument when it is set to anything
// but a whole number that fits an int: a mistyped size must not quietly run
// the test at another one.
inline int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    throw std::invalid_argument(std::string(name) + "='" + text + "' is not a whole number");
  return static_cast<int>(value);
}

}  // namespace testing_support
