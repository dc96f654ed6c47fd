// Plugin.h: loads the built plug-in with dlopen and drives it as a network
// client would, through the table library's remote-write path.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/HalRecorder.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace testing_support {

inline std::string PluginPath() { return std::string(DRIVORA_LIB_DIR) + "/libdrivora.so"; }
inline std::string JoystickPluginPath() { return std::string(DRIVORA_LIB_DIR) + "/libdrivora_joystick.so"; }
inline std::string RobotPluginPath() { return std::string(DRIVORA_LIB_DIR) + "/libdrivora_robot.so"; }

// The number of threads of this process.
int ThreadCount();

// A handle on the plug-in library. Close() unloads it, which destroys its
// instance.
class PluginLibrary {
 public:
  PluginLibrary() : PluginLibrary(PluginPath()) {}
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  bool Loaded() const { return m_handle != nullptr; }
  std::string Error() const { return m_error; }
  int Init();  // calls HALSIM_InitExtension
  void Close();

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

// Loads the plug-in at `path` into `lib` and calls its entry point; the
// failure says which step failed and why. For ASSERT_TRUE in a fixture.
::testing::AssertionResult LoadAndStart(std::unique_ptr<PluginLibrary>& lib, const std::string& path);

// A client of the default instance: writes arrive through ApplyRemoteWrites
// under a peer id of its own, and Quiesce waits for the plug-in to finish
// reacting.
class TableClient {
 public:
  TableClient();
  ~TableClient();

  void Write(const std::string& key, std::shared_ptr<zelto::Value> value);
  void WriteBoolean(const std::string& key, bool v) { Write(key, zelto::Value::MakeBoolean(v)); }
  void WriteDouble(const std::string& key, double v) { Write(key, zelto::Value::MakeDouble(v)); }
  void WriteString(const std::string& key, std::string v) {
    Write(key, zelto::Value::MakeString(std::move(v)));
  }
  // Writes without waiting.
  void Send(const std::string& key, std::shared_ptr<zelto::Value> value);
  // Several writes that reach the table at once, before any listener runs.
  void SendAtOnce(const std::vector<zelto::RemoteWrite>& writes);

  // Returns once the plug-in has handled every write sent before and the
  // notifications of its own writes have been recorded. The dispatcher runs
  // listeners one at a time in order, so a marker written after a change is
  // heard after the plug-in's listener for it has returned; a second marker
  // passes the notifications that listener's writes queued.
  void Quiesce();
  std::thread::id DispatcherThread();

  // What the plug-in itself wrote to the table since the last ClearOwnWrites.
  std::vector<std::pair<std::string, std::shared_ptr<const zelto::Value>>> OwnWrites();
  void ClearOwnWrites();

  std::shared_ptr<const zelto::Value> Get(const std::string& key);

 private:
  void Marker();

  const ZELTO_Inst m_inst;
  const zelto::PeerId m_peer;
  const std::string m_markerKey;
  ZELTO_EntryListener m_markerListener = 0;
  ZELTO_EntryListener m_ownListener = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Guarded by m_mutex.
  uint64_t m_markersSent = 0;
  uint64_t m_markersSeen = 0;
  std::thread::id m_dispatcher;
  std::vector<std::pair<std::string, std::shared_ptr<const zelto::Value>>> m_own;
};

}  // namespace testing_support
