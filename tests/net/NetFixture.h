// NetFixture.h: helpers for tests of the server and the client: instances,
// servers and clients that are torn down in the right order, and a recorder
// of listener calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Wait.h"
#include "zelto/client.h"
#include "zelto/server.h"
#include "zelto/zelto.h"

namespace nettest {

using namespace std::chrono_literals;

using testing_support::WaitUntil;

inline void Put(ZELTO_Inst inst, const std::string& key, std::shared_ptr<zelto::Value> value) {
  zelto::SetEntryTypeValue(zelto::GetEntry(inst, key), std::move(value));
}

inline std::shared_ptr<const zelto::Value> Get(ZELTO_Inst inst, const std::string& key) {
  return zelto::GetEntryValue(zelto::GetEntry(inst, key));
}

inline bool HasDouble(ZELTO_Inst inst, const std::string& key, double v) {
  auto value = Get(inst, key);
  return value && value->IsDouble() && value->GetDouble() == v;
}

// Records what a prefix listener hears, in order.
class Recorder {
 public:
  struct Call {
    std::string key;
    std::shared_ptr<const zelto::Value> value;
    unsigned flags;
  };
  Recorder(ZELTO_Inst inst, unsigned mask, const std::string& prefix = "") {
    m_listener = zelto::AddPrefixListener(
        inst, prefix,
        [this](const zelto::EntryNotification& n) {
          {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(Call{n.name, n.value, n.flags});
          }
          m_cv.notify_all();
        },
        mask);
  }
  ~Recorder() { zelto::RemoveEntryListener(m_listener); }

  // Waits for a call on `key` that `match` accepts (any call when null).
  bool WaitFor(const std::string& key, const std::function<bool(const Call&)>& match = nullptr,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
      for (const Call& c : m_calls)
        if (c.key == key && (!match || match(c))) return true;
      return false;
    });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Call> m_calls;
  ZELTO_EntryListener m_listener = 0;
};

class NetFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    m_clients.clear();
    m_servers.clear();
    for (ZELTO_Inst inst : m_instances) zelto::DestroyInstance(inst);
  }

  ZELTO_Inst NewInstance() {
    m_instances.push_back(zelto::CreateInstance());
    return m_instances.back();
  }

  zelto::Server& StartServer(ZELTO_Inst inst, zelto::ServerOptions options = {}, uint16_t port = 0) {
    options.address = "127.0.0.1";
    options.port = port;
    // Sessions on more than one thread, as on a host with the cores for it,
    // so that the sanitizers see them run side by side.
    options.networkThreads = std::max<size_t>(options.networkThreads, 2);
    m_servers.push_back(std::make_unique<zelto::Server>(inst, options));
    std::string error;
    EXPECT_TRUE(m_servers.back()->Start(&error)) << error;
    return *m_servers.back();
  }

  static std::string Url(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/zelto"; }

  zelto::Client& StartClient(ZELTO_Inst inst, uint16_t port, zelto::ClientOptions options = {},
                             bool waitForSnapshot = true) {
    options.url = Url(port);
    options.minBackoffMs = 20;
    options.maxBackoffMs = 200;
    m_clients.push_back(std::make_unique<zelto::Client>(inst, options));
    zelto::Client& c = *m_clients.back();
    c.Start();
    if (waitForSnapshot) {
      EXPECT_TRUE(c.WaitForSnapshot(10s)) << c.GetLastError();
    }
    return c;
  }

  std::vector<std::unique_ptr<zelto::Client>> m_clients;
  std::vector<std::unique_ptr<zelto::Server>> m_servers;
  std::vector<ZELTO_Inst> m_instances;
};

}  // namespace nettest
