// FakeConnection.h: connections and update sinks for tests of the server's
// shared parts, recording what those parts ask of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/Connection.h"

namespace nettest {

class FakeConnection : public zelto::net::Connection {
 public:
  void Shutdown() override { shutdowns.fetch_add(1); }
  void Evict() override { evictions.fetch_add(1); }

  std::atomic<int> shutdowns{0};
  std::atomic<int> evictions{0};
};

class FakeSink : public zelto::net::UpdateSink {
 public:
  struct Update {
    std::shared_ptr<const std::vector<zelto::Change>> changes;
    std::shared_ptr<const std::string> frame;
  };

  void Shutdown() override {}
  void SendUpdate(std::shared_ptr<const std::vector<zelto::Change>> changes,
                  std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard lock(m_mutex);
      m_updates.push_back(Update{std::move(changes), std::move(frame)});
    }
    if (onUpdate) onUpdate();
  }
  std::vector<Update> Updates() {
    std::lock_guard lock(m_mutex);
    return m_updates;
  }

  std::function<void()> onUpdate;  // set before the sink is added

 private:
  std::mutex m_mutex;
  std::vector<Update> m_updates;
};

}  // namespace nettest
