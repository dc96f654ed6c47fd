// OpenConnections.h: every open connection of the server, so that stopping
// it reaches each one.
//
// Threads: every call is thread-safe. Add runs on the network threads,
// Remove on whichever thread destroys a session, ShutdownAll on the first
// network thread when the server stops. Connections are shut down after
// m_mutex is released.
#pragma once

#include <memory>
#include <unordered_map>

#include "drivora/thread_safety.h"
#include "net/Connection.h"

namespace zelto::net {

class OpenConnections {
 public:
  OpenConnections() = default;
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Keeps track of `connection` (held weakly) so that ShutdownAll reaches
  // it. False once ShutdownAll has run: the caller must close it at once.
  bool Add(const std::shared_ptr<Connection>& connection) EXCLUDES(m_mutex);
  // Forgets `connection`; sessions call it from their destructors.
  void Remove(const Connection* connection) EXCLUDES(m_mutex);
  // Refuses every later Add and calls Shutdown on each connection still
  // alive, outside the lock.
  void ShutdownAll() EXCLUDES(m_mutex);

 private:
  drivora::Mutex m_mutex;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> m_connections GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;
};

}  // namespace zelto::net
