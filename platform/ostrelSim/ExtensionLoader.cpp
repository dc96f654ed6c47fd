// ExtensionLoader.cpp: dlopen-based plug-in loading.
#include "ExtensionLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {
constexpr const char* kEntryPoint = "HALSIM_InitExtension";
using InitFunction = int (*)();
}  // namespace

ExtensionLoader::~ExtensionLoader() { UnloadAll(); }

bool ExtensionLoader::Load(const std::string& path, std::string* error) {
  struct stat st;
  // Checked ahead of dlopen so that a missing or unreachable path is reported with the system's
  // errno text.
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot load extension " + path + ": " + std::strerror(errno);
    return false;
  }
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // plug-in's symbols from resolving references in libraries loaded after it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because dlerror clears the message it returns.
    const char* why = ::dlerror();
    *error = "cannot load extension " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  ::dlerror();
  auto init = reinterpret_cast<InitFunction>(::dlsym(handle, kEntryPoint));
  if (init == nullptr) {
    *error = "extension " + path + " has no entry point " + kEntryPoint;
    ::dlclose(handle);
    return false;
  }
  // Any result but 0 means failure.
  const int rc = init();
  if (rc != 0) {
    *error = "extension " + path + ": " + kEntryPoint + " returned " + std::to_string(rc);
    ::dlclose(handle);
    return false;
  }
  // Reached only after a successful init, so a rejected library, already closed above, is not
  // closed again by UnloadAll.
  m_handles.push_back(handle);
  return true;
}

void ExtensionLoader::UnloadAll() {
  // Leaves the list empty, so a repeated call, such as the destructor's, does nothing.
  while (!m_handles.empty()) {
    ::dlclose(m_handles.back());
    m_handles.pop_back();
  }
}

}  // namespace ostrel
