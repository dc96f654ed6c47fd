// ReadTurns.h: the turns in which one network thread reads its plain
// clients' messages, so that a flood of them cannot bury a console's.
//
// A network thread's event loop runs its handlers first come, first served,
// and a console's frame waits behind every handler queued when it arrives.
// So the thread reads at most turnReads messages of plain clients per turn,
// and each of them at most sessionReads; a client past either waits, in the
// order it came, for a later turn. A turn ends once the loop has been through
// everything queued before it, its poll of the sockets included (the next
// turn is posted behind them): a console's frame then waits behind at most
// one turn's reads. Consoles do not take turns; they read whenever they are
// ready.
//
// It does no I/O: a session asks Take before it reads a message and, told
// no, calls Wait, whose resume runs when its turn comes. postTurn queues this object's
// NextTurn on the thread's event loop (called with m_mutex held, it must not
// call back).
//
// Threads: every call is thread-safe. The sessions of one network thread
// call Take, NextTurn runs there, and Clear may run on any thread once that
// one has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "drivora/thread_safety.h"

namespace zelto::net {

class ReadTurns {
 public:
  // A session's own count of the messages it read in the current turn;
  // kept by the session, touched only through Take and NextTurn.
  struct Reader {
    uint64_t turn = 0;
    size_t reads = 0;
  };

  // sessionReads and turnReads are at least 1.
  ReadTurns(size_t sessionReads, size_t turnReads, std::function<void(ReadTurns&)> postTurn);
  ReadTurns(const ReadTurns&) = delete;
  ReadTurns& operator=(const ReadTurns&) = delete;

  // True when `reader` may read a message now (counted): none waits, and
  // neither it nor the thread has used up the turn's reads.
  bool Take(Reader& reader) EXCLUDES(m_mutex);
  // After Take said no: `resume` is kept, with `reader`, behind those
  // waiting already, and runs (counted as that turn's read) when its turn
  // comes. `reader` must stay valid until then: `resume` should hold its
  // session.
  void Wait(Reader& reader, std::function<void()> resume) EXCLUDES(m_mutex);
  // Starts the next turn: the waiting readers resume first, oldest first,
  // up to the turn's reads; the next turn is queued while any still wait.
  void NextTurn() EXCLUDES(m_mutex);
  // Drops the waiting resumes without running them (the thread is stopped).
  void Clear() EXCLUDES(m_mutex);

  size_t WaitingForTest() const EXCLUDES(m_mutex);

 private:
  struct Waiting {
    Reader* reader;
    std::function<void()> resume;
  };

  // Queues NextTurn unless it is queued already.
  void PostTurnLocked() REQUIRES(m_mutex);

  // Constant after construction.
  const size_t m_sessionReads;
  const size_t m_turnReads;
  const std::function<void(ReadTurns&)> m_postTurn;

  mutable drivora::Mutex m_mutex;
  uint64_t m_turn GUARDED_BY(m_mutex) = 1;
  size_t m_readsThisTurn GUARDED_BY(m_mutex) = 0;
  bool m_turnPosted GUARDED_BY(m_mutex) = false;
  std::deque<Waiting> m_waiting GUARDED_BY(m_mutex);
};

}  // namespace zelto::net
