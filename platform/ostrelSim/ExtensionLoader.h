// ExtensionLoader.h: loads plug-ins and calls their entry point.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// Owns the loaded plug-ins; unloads them in reverse order of loading.
// Not thread-safe: used from the host's main thread only.
class ExtensionLoader {
 public:
  ExtensionLoader() = default;
  ~ExtensionLoader();  // UnloadAll()
  ExtensionLoader(const ExtensionLoader&) = delete;
  ExtensionLoader& operator=(const ExtensionLoader&) = delete;

  // dlopen(path, RTLD_NOW | RTLD_LOCAL), look up HALSIM_InitExtension and
  // call it once. On failure returns false with a message naming the path and
  // the reason in *error; the library is closed again.
  bool Load(const std::string& path, std::string* error);
  // dlclose every plug-in, last loaded first.
  void UnloadAll();

 private:
  std::vector<void*> m_handles;
};

}  // namespace ostrel
