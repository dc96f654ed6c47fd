// NormalizedOptions.h: the options as the server and the client apply them.
//
// A limit with a floor or a ceiling meets it here, once, when the server or
// the client is made; the code that uses a limit takes it as it is. Pure
// functions; any thread may call them.
#pragma once

#include "zelto/client.h"
#include "zelto/server.h"

namespace zelto::net {

// maxUnauthenticated, maxUnhandledSets and networkThreads at least 1. With
// a token every client is in the pre-token pool until its hello, so the
// pre-token time (the shorter of unauthenticatedHelloMs and helloTimeoutMs)
// governs both the HTTP request and the hello: both fields then hold it.
ServerOptions Normalized(ServerOptions options);

// minBackoffMs at least 1 ms, so that reconnecting never spins.
ClientOptions Normalized(ClientOptions options);

}  // namespace zelto::net
