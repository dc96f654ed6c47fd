// Connection.h: the server's connections as the shared state's parts see
// them: something that can be closed, and a session that receives updates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelto/peer.h"

namespace zelto::net {

// A connection; implemented by the sessions.
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts closing the connection. Any thread; returns at once; idempotent.
  virtual void Shutdown() = 0;
  // Closes the connection at once, without a closing handshake: it gave its
  // slot to a newer one. Any thread; returns at once; idempotent.
  virtual void Evict() { Shutdown(); }
};

// A session that receives updates.
class UpdateSink : public Connection {
 public:
  // Hands one feed batch to the session: `frame` is the update frame encoded
  // for it (own marks for its peer), `changes` the latest change of each key
  // the frame was made from, for a session that is behind and merges them
  // instead. Both are shared between sessions. Any thread; returns at once.
  virtual void SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                          std::shared_ptr<const std::string> frame) = 0;
};

}  // namespace zelto::net
