// UpdateInbox.h: the feed rounds handed to one session by the instance's
// feed, held until the session's strand drains them.
//
// However fast the rounds come, a session has at most one drain posted to
// its network thread: a flood of rounds must not bury everyone's reads (an
// emergency stop among them) under a queue of posted updates.
//
// Threads: every call is thread-safe. Put runs on the thread handing out a
// round (the instance's publisher or dispatcher), TakeAll on the session's
// strand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drivora/thread_safety.h"
#include "zelto/peer.h"

namespace zelto::net {

class UpdateInbox {
 public:
  // One round as UpdateSink::SendUpdate hands it over.
  struct Round {
    std::shared_ptr<const std::vector<Change>> changes;
    std::shared_ptr<const std::string> frame;
  };

  UpdateInbox() = default;
  UpdateInbox(const UpdateInbox&) = delete;
  UpdateInbox& operator=(const UpdateInbox&) = delete;

  // Holds a round. True when no drain is due yet: the caller posts one.
  bool Put(Round round) EXCLUDES(m_mutex);
  // Takes every round held, oldest first; the next Put asks for a drain
  // again.
  std::vector<Round> TakeAll() EXCLUDES(m_mutex);

 private:
  drivora::Mutex m_mutex;
  std::vector<Round> m_rounds GUARDED_BY(m_mutex);
  bool m_drainDue GUARDED_BY(m_mutex) = false;  // a Put returned true and no TakeAll followed
};

}  // namespace zelto::net
