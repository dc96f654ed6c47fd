// reload_test.cpp: the plug-in is loaded, initialised and unloaded over and
// over in a process that serves the default instance, while a network client
// writes the control entries without pause. Nothing may crash, hang or leak
// (run it under ASan/LeakSanitizer too), and every load must be live: the
// plug-in of that cycle corrects an out-of-range rate.
//
// Bounded: RELOAD_CYCLES (200) cycles; every wait has a timeout. Loopback only.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "drivora/ControlTable.h"
#include "support/Env.h"
#include "support/Plugin.h"
#include "support/Wait.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::EnvInt;
using testing_support::PluginLibrary;
using testing_support::WaitUntil;

constexpr const char* kRate = control::kTimingHz.key;

const char* const kWritten[] = {control::kTeleop.key,  control::kAuto.key,  control::kTest.key,
                                control::kEnabled.key, control::kEStop.key, control::kStation.key,
                                control::kRed.key};

double Rate() {
  auto v = zelto::GetEntryValue(zelto::GetEntry(zelto::GetDefaultInstance(), kRate));
  return v && v->IsDouble() ? v->GetDouble() : -1;
}

TEST(Reload, UnloadAndReloadWhileANetworkClientWrites) {
  const int cycles = EnvInt("RELOAD_CYCLES", 200);
  const ZELTO_Inst table = zelto::GetDefaultInstance();

  zelto::ServerOptions options;
  options.port = 0;
  zelto::Server server(table, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  const ZELTO_Inst mirror = zelto::CreateInstance();
  zelto::ClientOptions co;
  co.url = "ws://127.0.0.1:" + std::to_string(server.GetPort()) + "/zelto";
  co.name = "reload";
  auto client = std::make_unique<zelto::Client>(mirror, co);
  client->Start();
  ASSERT_TRUE(client->WaitForSnapshot(10s)) << client->GetLastError();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    std::mt19937 rng(7);
    const auto deadline = std::chrono::steady_clock::now() + 300s;  // a bound should the main loop hang
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      const char* key = kWritten[rng() % std::size(kWritten)];
      auto value = std::string(key).back() == '?' ? zelto::Value::MakeBoolean(rng() % 2)
                                                  : zelto::Value::MakeDouble(static_cast<double>(rng() % 5));
      zelto::SetEntryTypeValue(zelto::GetEntry(mirror, key), std::move(value));
      if (++writes % 16 == 0) {
        zelto::Flush(mirror);
        std::this_thread::yield();
      }
    }
  });

  const zelto::PeerId peer = zelto::NewPeerId();
  int unloaded = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    PluginLibrary lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.Init(), 0);
    // Live: this load's listener clamps the rate it is given.
    const double asked = 1000 + cycle;
    zelto::ApplyRemoteWrites(table, peer, {{kRate, zelto::Value::MakeDouble(asked)}});
    ASSERT_TRUE(WaitUntil([] { return Rate() == 100; }, 10s)) << "rate " << Rate();
    lib.Close();
    // Gone from the process (not kept loaded by a unique symbol or the like).
    if (void* still = dlopen(testing_support::PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      dlclose(still);
    } else {
      ++unloaded;
    }
  }
  EXPECT_EQ(unloaded, cycles) << "the plug-in stayed mapped after dlclose";

  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 0u);
  // The network side went on all along: the client still writes and hears.
  zelto::SetEntryTypeValue(zelto::GetEntry(mirror, "/reload/after"), zelto::Value::MakeDouble(cycles));
  EXPECT_TRUE(client->Sync(10s));
  auto after = zelto::GetEntryValue(zelto::GetEntry(table, "/reload/after"));
  EXPECT_TRUE(after && after->GetDouble() == cycles);
  EXPECT_EQ(client->GetSnapshotCount(), 1u) << "the client lost its connection";
  std::printf("reload: %d cycles, %llu writes from the network client\n", cycles,
              static_cast<unsigned long long>(writes.load()));

  client.reset();
  server.Stop();
  zelto::DestroyInstance(mirror);
}

}  // namespace
