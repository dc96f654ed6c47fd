// mcap_fuzz.cpp: the CLI's MCAP reader must survive any bytes, a file being
// as untrusted as a frame, and hand back only messages it read whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Mcap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto messages = zelto::cli::mcap::Read(file, &error);
  if (!messages && error.empty()) std::abort();
  if (messages) {
    size_t bytes = 0;
    for (const auto& m : *messages) bytes += m.data.size();
    if (bytes > size) std::abort();
  }
  return 0;
}
