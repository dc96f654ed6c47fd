// ExceptionText.h: what a caught exception says, for the threads that call
// user code and report what it threw.
#pragma once

#include <exception>

namespace zelto::detail {

// What the exception being handled says; call only inside a catch block. It
// allocates nothing, so reporting memory exhaustion cannot fail in turn.
inline const char* CurrentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace zelto::detail
