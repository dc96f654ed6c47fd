// ReadTurns.cpp: a network thread's turns of plain clients' reads.
#include "net/ReadTurns.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelto::net {

// Rations reads by turn: Take grants a read or refuses it, Wait queues the refused reader, and
// NextTurn resets the thread's count and resumes the oldest waiters. m_turnPosted keeps at most
// one NextTurn queued at a time.
ReadTurns::ReadTurns(size_t sessionReads, size_t turnReads, std::function<void(ReadTurns&)> postTurn)
    : m_sessionReads(std::max<size_t>(1, sessionReads)),
      m_turnReads(std::max<size_t>(1, turnReads)),
      m_postTurn(std::move(postTurn)) {}

bool ReadTurns::Take(Reader& reader) {
  drivora::MutexLock lock(m_mutex);
  // A reader's count resets on its first Take of a new turn, so NextTurn need not visit readers
  // that are not waiting.
  if (reader.turn != m_turn) {
    reader.turn = m_turn;
    reader.reads = 0;
  }
  // Those already waiting go first: a newcomer must not take their turn.
  if (!m_waiting.empty() || reader.reads >= m_sessionReads || m_readsThisTurn >= m_turnReads) return false;
  ++reader.reads;
  ++m_readsThisTurn;
  return true;
}

void ReadTurns::Wait(Reader& reader, std::function<void()> resume) {
  drivora::MutexLock lock(m_mutex);
  m_waiting.push_back(Waiting{&reader, std::move(resume)});
  PostTurnLocked();
}

void ReadTurns::NextTurn() {
  std::vector<std::function<void()>> resumes;
  {
    drivora::MutexLock lock(m_mutex);
    m_turnPosted = false;
    ++m_turn;
    m_readsThisTurn = 0;
    // With turnReads 4 and six waiting, four resume and two stay; Take then refuses everyone until
    // a later turn empties the queue.
    while (!m_waiting.empty() && m_readsThisTurn < m_turnReads) {
      Waiting w = std::move(m_waiting.front());
      m_waiting.pop_front();
      w.reader->turn = m_turn;
      w.reader->reads = 1;
      ++m_readsThisTurn;
      resumes.push_back(std::move(w.resume));
    }
    if (!m_waiting.empty()) PostTurnLocked();
  }
  // Outside the lock: a resume may let its session go.
  for (auto& resume : resumes) resume();
}

void ReadTurns::Clear() {
  // The swapped-out resumes are destroyed after the lock is released, since destroying one may let
  // its session go.
  std::deque<Waiting> dropped;
  {
    drivora::MutexLock lock(m_mutex);
    dropped.swap(m_waiting);
  }
}

size_t ReadTurns::WaitingForTest() const {
  drivora::MutexLock lock(m_mutex);
  return m_waiting.size();
}

void ReadTurns::PostTurnLocked() {
  if (m_turnPosted) return;
  m_turnPosted = true;
  m_postTurn(*this);
}

}  // namespace zelto::net
