// Tests of the options as the server and the client apply them: the code
// that uses a limit takes it as it is, so its floor must hold here.
#include "net/NormalizedOptions.h"

#include <gtest/gtest.h>

namespace zelto::net {
namespace {

TEST(NormalizedOptions, LimitsBelowTheirFloorAreRaisedAndOthersKept) {
  struct Case {
    size_t given, want;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{5, 5}}) {
    ServerOptions o;
    o.limits.maxUnauthenticated = c.given;
    o.limits.maxUnhandledSets = c.given;
    o.networkThreads = c.given;
    const ServerOptions n = Normalized(o);
    EXPECT_EQ(n.limits.maxUnauthenticated, c.want) << c.given;
    EXPECT_EQ(n.limits.maxUnhandledSets, c.want) << c.given;
    EXPECT_EQ(n.networkThreads, c.want) << c.given;
    ClientOptions client;
    client.minBackoffMs = static_cast<int>(c.given);
    EXPECT_EQ(Normalized(client).minBackoffMs, static_cast<int>(c.want)) << c.given;
  }
}

// With a token every client is in the pre-token pool until its hello: the
// shorter of the two times bounds both the HTTP request and the hello.
TEST(NormalizedOptions, WithATokenThePreTokenTimeBoundsTheHello) {
  struct Case {
    std::string token;
    int helloMs, unauthenticatedMs;
    int wantHelloMs, wantUnauthenticatedMs;
  };
  const Case cases[] = {
      {"", 5000, 1000, 5000, 1000},  // no pre-token pool: as given
      {"t", 5000, 1000, 1000, 1000},
      {"t", 300, 1000, 300, 300},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.token = c.token;
    o.limits.helloTimeoutMs = c.helloMs;
    o.limits.unauthenticatedHelloMs = c.unauthenticatedMs;
    const ServerOptions n = Normalized(o);
    EXPECT_EQ(n.limits.helloTimeoutMs, c.wantHelloMs) << c.token << " " << c.helloMs;
    EXPECT_EQ(n.limits.unauthenticatedHelloMs, c.wantUnauthenticatedMs) << c.token << " " << c.helloMs;
  }
}

}  // namespace
}  // namespace zelto::net
