// WebRoot.cpp: safe mapping of request targets to files of the web root.
#include "net/WebRoot.h"

#include <system_error>
#include <vector>

namespace zelto::net {

namespace {

namespace fs = std::filesystem;

WebFile Refuse(int status, std::string reason) {
  WebFile f;
  f.status = status;
  f.reason = std::move(reason);
  return f;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `inner` is `outer` or lies below it (both canonical).
bool IsWithin(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::string ContentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  // Lowercases ASCII letters only, independent of the locale, so "A.HTML" gets the same type as
  // "a.html".
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

WebFile ResolveWebFile(const fs::path& root, std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return Refuse(405, "only GET and HEAD are served");
  if (root.empty()) return Refuse(404, "no pages are served here");

  // Only an origin-form target: "/path[?query][#fragment]".
  if (target.empty() || target.front() != '/') return Refuse(400, "the target must start with '/'");
  // Cut before decoding, so an encoded "%3F" stays part of a name: "/a%3Fb?x=1" looks up the file
  // "a?b".
  if (size_t cut = target.find_first_of("?#"); cut != std::string_view::npos) target = target.substr(0, cut);

  // Split into segments, decoding each on its own so that an encoded '/'
  // cannot create a segment boundary.
  std::vector<std::string> segments;
  // Starts past the leading '/'. For "/" alone the loop sees one empty segment and adds nothing,
  // which leaves the root directory itself as the candidate.
  size_t pos = 1;
  while (pos <= target.size()) {
    size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    std::string_view raw = target.substr(pos, end - pos);
    pos = end + 1;
    // Skipping empty segments makes "//a///b/" equal to "/a/b", and it guarantees that seg.front()
    // below has a character to read.
    if (raw.empty()) continue;
    std::string seg;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        // An escape cut off by the end of the segment, such as "%4", leaves a digit at -1 and is
        // refused; "%41" gives 4 * 16 + 1 = 65, 'A'.
        int hi = i + 1 < raw.size() ? HexDigit(raw[i + 1]) : -1;
        int lo = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Refuse(400, "bad percent-encoding");
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
      // character test.
      auto u = static_cast<unsigned char>(c);
      if (c == '/' || c == '\\') return Refuse(400, "slashes and backslashes are not allowed inside a name");
      if (u < 0x20 || u == 0x7F) return Refuse(400, "control characters are not allowed");
      seg.push_back(c);
    }
    // Tested on the decoded text, so "%2e%2e" is caught too. It must precede the hidden-name test,
    // which would answer 404 instead of 400.
    if (seg == "." || seg == "..") return Refuse(400, "dot segments are not allowed");
    if (seg.front() == '.') return Refuse(404, "hidden files are not served");
    segments.push_back(std::move(seg));
  }

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return Refuse(404, "the web root does not exist");
  fs::path candidate = base;
  for (const std::string& seg : segments) candidate /= seg;

  // Unlike canonical, this accepts a path whose tail does not exist, so a missing file gets its
  // 404 from the status check.
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) return Refuse(404, "not found");
  if (!IsWithin(base, resolved)) return Refuse(403, "outside the web root");
  fs::file_status st = fs::status(resolved, ec);
  if (ec || !fs::exists(st)) return Refuse(404, "not found");
  if (fs::is_directory(st)) {
    // The index file may itself be a symbolic link leading elsewhere, so it is resolved and
    // checked against the root again.
    resolved = fs::weakly_canonical(resolved / "index.html", ec);
    if (ec) return Refuse(404, "not found");
    if (!IsWithin(base, resolved)) return Refuse(403, "outside the web root");
    st = fs::status(resolved, ec);
    if (ec || !fs::exists(st)) return Refuse(404, "not found");
  }
  // Also catches an index.html that is itself a directory.
  if (!fs::is_regular_file(st)) return Refuse(404, "not a file");

  WebFile f;
  f.status = 200;
  // Uses the resolved name, so a link's target decides the type; must run before the path is moved
  // from.
  f.contentType = ContentTypeFor(resolved);
  f.path = std::move(resolved);
  return f;
}

}  // namespace zelto::net
