// Tests of the client's lifecycle: Start, Stop and the destructor called from
// several threads at once.
#include "zelto/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetFixture.h"

namespace nettest {
namespace {

using zelto::Client;

// Holds the client's network thread inside its connection handler, from the
// first snapshot until Release, so that a Stop has a thread to wait for.
class HeldNetworkThread {
 public:
  explicit HeldNetworkThread(Client& client) {
    client.SetConnectionHandler([this](bool connected) {
      if (!connected) return;
      std::unique_lock lock(m_mutex);
      m_entered = true;
      m_cv.notify_all();
      m_cv.wait_for(lock, 10s, [&] { return m_released; });
      m_finished = true;
    });
  }

  bool WaitEntered() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 10s, [&] { return m_entered; });
  }
  void Release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_cv.notify_all();
  }
  // The handler has returned: the network thread is past it.
  bool Finished() {
    std::lock_guard lock(m_mutex);
    return m_finished;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_entered = false;
  bool m_released = false;
  bool m_finished = false;
};

class ClientTest : public NetFixture {
 protected:
  void SetUp() override {
    const ZELTO_Inst served = NewInstance();
    Put(served, "/a", zelto::Value::MakeDouble(1));
    m_server = &StartServer(served);
    m_mirror = NewInstance();
  }

  // One client at a time mirrors into m_mirror.
  std::unique_ptr<Client> NewClient() {
    zelto::ClientOptions options;
    options.url = Url(m_server->GetPort());
    options.minBackoffMs = 20;
    options.maxBackoffMs = 200;
    return std::make_unique<Client>(m_mirror, options);
  }

  // True once Stop has taken effect on `client`: its waits end false.
  static bool Stopping(Client& client) { return !client.WaitForSnapshot(0ms); }

  zelto::Server* m_server = nullptr;
  ZELTO_Inst m_mirror = 0;
};

// Whatever order two calls made at once take, the client ends as the
// contract says: started once, or stopped for good; and it is destroyed
// cleanly after either.
TEST_F(ClientTest, ConcurrentStartAndStopEndInADefinedState) {
  using Op = void (Client::*)();
  struct Case {
    const char* name;
    std::vector<Op> before;  // called first, in order
    Op first;                // then these two at once
    Op second;
    bool running;  // the end state
  };
  const std::vector<Case> cases = {
      {"Start with Start", {}, &Client::Start, &Client::Start, true},
      {"Start with Stop", {}, &Client::Start, &Client::Stop, false},
      {"Stop with Stop", {&Client::Start}, &Client::Stop, &Client::Stop, false},
      {"Start with Start after Stop", {&Client::Stop}, &Client::Start, &Client::Start, false},
  };
  constexpr int kRounds = 20;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::unique_ptr<Client> client = NewClient();
      for (Op op : c.before) (client.get()->*op)();
      std::latch go(2);
      auto call = [&](Op op) {
        go.arrive_and_wait();
        (client.get()->*op)();
      };
      std::thread a(call, c.first);
      std::thread b(call, c.second);
      a.join();
      b.join();
      if (c.running) {
        EXPECT_TRUE(client->WaitForSnapshot(10s)) << client->GetLastError();
        EXPECT_TRUE(WaitUntil([&] { return m_server->GetConnectionCount() == 1; }));
      } else {
        EXPECT_TRUE(Stopping(*client));
      }
      client.reset();
      ASSERT_TRUE(WaitUntil([&] { return m_server->GetConnectionCount() == 0; }));
    }
  }
}

// A Stop made while another one waits for the network thread returns only
// once that thread is done, as the first one does.
TEST_F(ClientTest, StopDuringAnotherStopReturnsOnceTheClientHasStopped) {
  std::unique_ptr<Client> client = NewClient();
  HeldNetworkThread held(*client);
  client->Start();
  ASSERT_TRUE(held.WaitEntered());

  std::thread first([&] { client->Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return Stopping(*client); }));
  std::atomic<bool> finishedAtReturn{false};
  std::thread second([&] {
    held.Release();
    client->Stop();
    finishedAtReturn = held.Finished();
  });
  second.join();
  first.join();
  EXPECT_TRUE(finishedAtReturn);
}

// The destructor waits for a Stop running on another thread instead of
// tearing the client down under it.
TEST_F(ClientTest, DestructorWaitsForAStopRunningOnAnotherThread) {
  std::unique_ptr<Client> client = NewClient();
  HeldNetworkThread held(*client);
  client->Start();
  ASSERT_TRUE(held.WaitEntered());

  Client* raw = client.get();
  std::thread stopper([raw] { raw->Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return Stopping(*client); }));
  held.Release();
  client.reset();
  EXPECT_TRUE(held.Finished());
  stopper.join();
}

}  // namespace
}  // namespace nettest
