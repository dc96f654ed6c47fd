// UpdateInbox.cpp: the rounds held for a session and its one posted drain.
#include "net/UpdateInbox.h"

namespace zelto::net {

bool UpdateInbox::Put(Round round) {
  drivora::MutexLock lock(m_mutex);
  m_rounds.push_back(std::move(round));
  if (m_drainDue) return false;
  m_drainDue = true;
  return true;
}

std::vector<UpdateInbox::Round> UpdateInbox::TakeAll() {
  std::vector<Round> rounds;
  drivora::MutexLock lock(m_mutex);
  rounds.swap(m_rounds);
  m_drainDue = false;
  return rounds;
}

}  // namespace zelto::net
