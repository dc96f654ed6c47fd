// OpenConnections.cpp: the list of open connections and their shutdown.
#include "net/OpenConnections.h"

#include <vector>

namespace zelto::net {

// Add and ShutdownAll take the same mutex, so a connection is either listed before the list is
// copied or refused.
bool OpenConnections::Add(const std::shared_ptr<Connection>& connection) {
  drivora::MutexLock lock(m_mutex);
  if (m_stopping) return false;
  m_connections.emplace(connection.get(), connection);
  return true;
}

void OpenConnections::Remove(const Connection* connection) {
  drivora::MutexLock lock(m_mutex);
  m_connections.erase(connection);
}

void OpenConnections::ShutdownAll() {
  // Declared outside the locked block: dropping the last reference here runs a destructor that
  // calls Remove, which takes m_mutex.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    drivora::MutexLock lock(m_mutex);
    m_stopping = true;
    for (const auto& [raw, weak] : m_connections)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  for (const auto& c : connections) c->Shutdown();
}

}  // namespace zelto::net
