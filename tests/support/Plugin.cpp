// Plugin.cpp: loading the plug-in and talking to it through the table.
#include "support/Plugin.h"

#include <dirent.h>

#include <stdexcept>

#include "drivora/ControlTable.h"

namespace testing_support {

// Opens a plug-in and starts it through its exported entry point, while a TableClient acts as a
// remote peer of the default table instance. What the client sends goes in as remote writes, and
// two listeners report back: one counts its markers, the other logs local writes. The callbacks
// and the waiting test thread share those counters and that log under m_mutex, which is never held
// across a call into the table.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // Skips "." and ".."; the other entries are one per thread, so a single-threaded process gives
    // 1.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

PluginLibrary::PluginLibrary(const std::string& path) {
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) m_error = dlerror();
}

PluginLibrary::~PluginLibrary() { Close(); }

int PluginLibrary::Init() {
  // Needs a loaded library: on Linux a null handle equals RTLD_DEFAULT, which would search the
  // whole process for the symbol.
  auto init = reinterpret_cast<int (*)()>(dlsym(m_handle, "HALSIM_InitExtension"));
  if (!init) throw std::runtime_error("no HALSIM_InitExtension");
  return init();
}

void PluginLibrary::Close() {
  if (m_handle) dlclose(m_handle);
  // Makes a second call harmless, as when the destructor follows an explicit Close().
  m_handle = nullptr;
}

TableClient::TableClient()
    : m_inst(zelto::GetDefaultInstance()),
      m_peer(zelto::NewPeerId()),
      m_markerKey("/test/marker/" + std::to_string(m_peer)) {
  // A marker entry of its own: another client's markers must not count.
  m_markerListener = zelto::AddEntryListener(
      zelto::GetEntry(m_inst, m_markerKey),
      [this](const zelto::EntryNotification&) {
        std::lock_guard lock(m_mutex);
        ++m_markersSeen;
        m_dispatcher = std::this_thread::get_id();
        m_cv.notify_all();
      },
      ZELTO_NOTIFY_UPDATE);
  m_ownListener = zelto::AddPrefixListener(
      m_inst, control::kPrefix,
      [this](const zelto::EntryNotification& n) {
        // The mask needs UPDATE, since LOCAL alone hears nothing, but UPDATE also brings in remote
        // writes such as this client's own. The flag keeps only local ones.
        if (!(n.flags & ZELTO_NOTIFY_LOCAL)) return;
        std::lock_guard lock(m_mutex);
        m_own.emplace_back(n.name, n.value);
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL);
}

TableClient::~TableClient() {
  // Removal waits for a callback in progress, so neither lambda can touch the members after they
  // are destroyed.
  zelto::RemoveEntryListener(m_markerListener);
  zelto::RemoveEntryListener(m_ownListener);
}

void TableClient::Send(const std::string& key, std::shared_ptr<zelto::Value> value) {
  zelto::ApplyRemoteWrites(m_inst, m_peer, {{key, std::move(value)}});
}

void TableClient::SendAtOnce(const std::vector<zelto::RemoteWrite>& writes) {
  zelto::ApplyRemoteWrites(m_inst, m_peer, writes);
}

void TableClient::Write(const std::string& key, std::shared_ptr<zelto::Value> value) {
  Send(key, std::move(value));
  Quiesce();
}

void TableClient::Marker() {
  uint64_t target;
  {
    std::lock_guard lock(m_mutex);
    // With 4 markers sent, this one waits for a count of 5. The listener counts calls and ignores
    // the value.
    target = ++m_markersSent;
  }
  Send(m_markerKey, zelto::Value::MakeDouble(static_cast<double>(target)));
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_markersSeen >= target; }))
    throw std::runtime_error("the table library's dispatcher did not get to the marker");
}

void TableClient::Quiesce() {
  Marker();
  Marker();
}

std::thread::id TableClient::DispatcherThread() {
  // Only the marker listener sets m_dispatcher, so one marker must have been heard first.
  Marker();
  std::lock_guard lock(m_mutex);
  return m_dispatcher;
}

std::vector<std::pair<std::string, std::shared_ptr<const zelto::Value>>> TableClient::OwnWrites() {
  std::lock_guard lock(m_mutex);
  return m_own;
}

void TableClient::ClearOwnWrites() {
  std::lock_guard lock(m_mutex);
  m_own.clear();
}

std::shared_ptr<const zelto::Value> TableClient::Get(const std::string& key) {
  return zelto::GetEntryValue(zelto::GetEntry(m_inst, key));
}

::testing::AssertionResult LoadAndStart(std::unique_ptr<PluginLibrary>& lib, const std::string& path) {
  // The new library is opened before the one `lib` held is released, so reloading the same path
  // afresh needs the old one closed beforehand.
  lib = std::make_unique<PluginLibrary>(path);
  if (!lib->Loaded()) return ::testing::AssertionFailure() << "cannot load " << path << ": " << lib->Error();
  if (const int status = lib->Init(); status != 0)
    return ::testing::AssertionFailure() << path << ": HALSIM_InitExtension returned " << status;
  return ::testing::AssertionSuccess();
}

}  // namespace testing_support
