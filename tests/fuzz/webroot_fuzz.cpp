// webroot_fuzz.cpp: no request target may map to a file outside the web
// root, whatever its bytes, encodings or the links inside the root.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/WebRoot.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path base, root;
  Fixture() {
    base = fs::temp_directory_path() / ("webroot-fuzz-" + std::to_string(getpid()));
    root = base / "web";
    fs::create_directories(root / "js");
    std::ofstream(root / "index.html") << "<!doctype html>";
    std::ofstream(root / "js" / "app.js") << "export {};";
    std::ofstream(base / "secret.txt") << "outside";
    std::error_code ec;
    fs::create_symlink(base / "secret.txt", root / "link-out.txt", ec);
    fs::create_directory_symlink(base, root / "dir-out", ec);
    root = fs::canonical(root);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  // The first byte picks the method, the rest is the target.
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get", ""};
  const std::string method = size > 0 ? kMethods[data[0] % 8] : "GET";
  const std::string target(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

  const zelto::net::WebFile file = zelto::net::ResolveWebFile(fixture.root, method, target);
  if (file.status != 200) return 0;
  if (method != "GET" && method != "HEAD") std::abort();
  const std::string path = file.path.string();
  const std::string prefix = fixture.root.string() + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) std::abort();
  return 0;
}
