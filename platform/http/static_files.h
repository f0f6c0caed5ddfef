// Serving a folder of prebuilt files (a single-page web page and its assets).
//
// Load reads every regular file under the root into memory once: its content type (by
// extension), a strong ETag from its SHA-256, and a gzip form — the file's ".gz" twin when
// there is one, else compressed at load when that makes it smaller. Serving then never touches
// the file system, so no request can reach outside the folder: paths are looked up in the
// loaded set only, names starting with '.' are not served, and symbolic links that lead out of
// the root are left out at load (as are files over the size limits). Changing the files means
// loading again.
//
// Serve answers GET/HEAD (representation.h: 304, gzip) with the security headers of the
// options on every answer; a path ending in '/' (or empty) means its folder's index file. An
// unknown path gets 404, or with spaFallback the root's index file — except under one of
// `apiPrefixes`, which stay 404 so that a mistyped API call never gets a page.
//
// Thread-safety: a loaded StaticFiles is immutable; Serve may run on any thread at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/representation.h"

namespace http {

struct StaticOptions {
  std::string indexFile = "index.html";
  bool spaFallback = false;
  std::vector<std::string> apiPrefixes = {"v1/"};  // relative paths that never fall back
  // Added to every answer (Content-Security-Policy, X-Content-Type-Options, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cacheControl = "no-cache";
  size_t maxFileBytes = 16 * 1024 * 1024;
  size_t maxTotalBytes = 64 * 1024 * 1024;
  size_t maxFiles = 10000;
};

class StaticFiles {
 public:
  // Loads the folder `root`. Errors: the root missing or not a folder, a file that cannot be
  // read, the limits exceeded (named).
  static base::Result<std::shared_ptr<const StaticFiles>> Load(const std::string& root, StaticOptions options);

  // The answer for `path`, relative to the root ("", "index.html", "assets/app.js"; the
  // decoded rest of the request's path, as a "{path*}" route parameter gives it).
  Response Serve(const Request& request, std::string_view path) const;

  // The relative paths loaded, sorted.
  std::vector<std::string> Paths() const;

  // The content type for a file name, by extension ("application/octet-stream" if unknown).
  static std::string_view ContentTypeFor(std::string_view name);

 private:
  StaticOptions options_;
  std::map<std::string, Representation, std::less<>> files_;
};

}  // namespace http
