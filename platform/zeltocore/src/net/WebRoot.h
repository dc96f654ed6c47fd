// WebRoot.h: maps an HTTP request to a file under the web root, or refuses it.
//
// The mapping never yields a path outside the root: each segment of the
// target is percent-decoded once, then refused when it is a dot segment or
// holds a backslash, a NUL or other control character, or an encoded '/'
// (400); a name starting with '.' is not served (404); the result is resolved
// through the file system (symbolic links included) and must still lie under
// the root's canonical path (403). Any thread may call it; it reads the file
// system and changes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelto::net {

struct WebFile {
  int status = 404;            // 200 when `path` is the file to send; else 400, 403, 404 or 405
  std::filesystem::path path;  // the canonical path of the file (status 200 only)
  std::string contentType;     // for the file (status 200 only)
  std::string reason;          // why it was refused, for the response body
};

// Methods other than GET and HEAD are refused with 405, and with `root`
// empty every other request with 404. `target` is the request target as
// received ("/index.html?x=1"); the query and fragment are ignored; "/" and
// any directory map to its index.html.
WebFile ResolveWebFile(const std::filesystem::path& root, std::string_view method, std::string_view target);

// The content type for a file name by its extension (application/octet-stream
// when unknown).
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace zelto::net
