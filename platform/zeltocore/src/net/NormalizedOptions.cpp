// NormalizedOptions.cpp: the floors and ceilings of the options' limits.
#include "net/NormalizedOptions.h"

#include <algorithm>

namespace zelto::net {

// Works on its own copy of the options and returns it, so a count of 0 comes back as 1 and larger
// counts pass unchanged.
ServerOptions Normalized(ServerOptions options) {
  ServerLimits& limits = options.limits;
  limits.maxUnauthenticated = std::max<size_t>(1, limits.maxUnauthenticated);
  limits.maxUnhandledSets = std::max<size_t>(1, limits.maxUnhandledSets);
  limits.turnReads = std::max<size_t>(1, limits.turnReads);
  limits.sessionReadsPerTurn = std::max<size_t>(1, limits.sessionReadsPerTurn);
  options.networkThreads = std::max<size_t>(1, options.networkThreads);
  if (!options.token.empty()) {
    // The minimum is taken before it is copied back: 8000 and 5000 ms both become 5000, and so do
    // 5000 and 8000.
    limits.unauthenticatedHelloMs = std::min(limits.unauthenticatedHelloMs, limits.helloTimeoutMs);
    limits.helloTimeoutMs = limits.unauthenticatedHelloMs;
  }
  return options;
}

ClientOptions Normalized(ClientOptions options) {
  options.minBackoffMs = std::max(1, options.minBackoffMs);
  return options;
}

}  // namespace zelto::net
