/*
 * Loads a folder into a map from relative path to ready-made representations, then answers
 * requests from that map alone. Loading takes two passes: the first walks the tree, applies the
 * limits and gathers raw bytes; the second pairs files with their ".gz" twins, hashes and
 * compresses them. The second pass needs the complete set of names, since a twin is recognised
 * only by its partner being present. Serving turns a path into a key, looks it up, and falls back
 * to the index file or a 404.
 */
#include "platform/http/static_files.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/format.h"
#include "platform/http/gzip.h"
#include "platform/http/header_values.h"

namespace http {
namespace fs = std::filesystem;
namespace {

std::string HashHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 digest bytes are used, which gives 32 hex digits.
  for (unsigned i = 0; i < 16 && i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

base::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("read %q: %s", path.string(), std::strerror(errno));
  // For an empty file this insertion sets the fail bit on `ss`, not on `in`, so the result is an
  // empty string rather than an error.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read %q: %s", path.string(), std::strerror(errno));
  return ss.str();
}

// Matches by substring, so "image/svg+xml" and "application/manifest+json" count, while
// "image/png" and "font/woff2" do not.
bool Compressible(std::string_view type) {
  return type.substr(0, 5) == "text/" || type.find("javascript") != std::string_view::npos ||
         type.find("json") != std::string_view::npos || type.find("svg") != std::string_view::npos ||
         type.find("xml") != std::string_view::npos || type.find("wasm") != std::string_view::npos;
}

bool Hidden(const fs::path& relative) {
  for (const auto& part : relative) {
    if (!part.empty() && part.string().front() == '.') return true;
  }
  return false;
}

// True when `path` (resolved) lies inside `root` (resolved).
bool Inside(const fs::path& root, const fs::path& path) {
  // Compares whole path components, not characters: with root "/srv/www", "/srv/www2/a" is outside
  // because "www2" differs from "www", though it shares the text prefix. Both paths must be
  // resolved first, or a ".." or a link would defeat the comparison.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::string_view StaticFiles::ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},            {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},            {".gz", "application/gzip"},
      {".webmanifest", "application/manifest+json"},
  };
  const size_t dot = name.rfind('.');
  // The dot must come after the last '/': in "v1.2/readme" the last dot belongs to the folder, so
  // the name has no extension. For "app.js.gz" only ".gz" counts.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [e, t] : kTypes) {
      if (EqualsIgnoreCase(e, ext)) return t;
    }
  }
  return "application/octet-stream";
}

base::Result<std::shared_ptr<const StaticFiles>> StaticFiles::Load(const std::string& root, StaticOptions options) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return base::Errorf("static files %q: %s", root, ec.message());
  if (!fs::is_directory(base)) return base::Errorf("static files %q: not a folder", root);
  auto out = std::make_shared<StaticFiles>();
  std::map<std::string, std::string> contents;
  size_t total = 0;
  fs::recursive_directory_iterator it(base, fs::directory_options::follow_directory_symlink, ec), end;
  if (ec) return base::Errorf("static files %q: %s", root, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("static files %q: %s", root, ec.message());
    const fs::path relative = it->path().lexically_relative(base);
    if (Hidden(relative)) {
      // Skipping the entry alone would still let the iterator descend into the folder.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    std::error_code e2;
    // Links are followed during the walk, so the real location is what gets tested against the
    // root. The map key below still uses the link's own path.
    const fs::path resolved = fs::canonical(it->path(), e2);
    if (e2 || !Inside(base, resolved)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;  // a dangling link, or one leading out of the root
    }
    if (!fs::is_regular_file(resolved)) continue;
    const auto size = fs::file_size(resolved, e2);
    if (e2 || size > options.maxFileBytes) {
      return base::Errorf("static files %q: %q is larger than %d bytes", root, relative.string(), options.maxFileBytes);
    }
    total += size;
    // Checked before the file is read, so the bytes that would pass the limit are never loaded.
    // ".gz" twins count towards the total and the file count; gzip forms made in the second pass
    // do not.
    if (total > options.maxTotalBytes) return base::Errorf("static files %q: more than %d bytes", root, options.maxTotalBytes);
    if (contents.size() >= options.maxFiles) return base::Errorf("static files %q: more than %d files", root, options.maxFiles);
    auto data = ReadFile(resolved);
    if (!data.ok()) return base::Errorf("static files %q: %w", root, data.error());
    // The generic form has '/' separators on every platform, as request paths do.
    contents[relative.generic_string()] = std::move(*data);
  }
  for (auto& [name, data] : contents) {
    // With both "app.js" and "app.js.gz" loaded, the latter gets no entry of its own. A lone
    // "data.gz" is kept as an ordinary file.
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz" && contents.count(name.substr(0, name.size() - 3))) {
      continue;  // the twin of another file: served as that file's gzip form
    }
    const std::string_view type = ContentTypeFor(name);
    Representation r;
    r.contentType = std::string(type);
    r.etag = StrongETag(HashHex(data));
    r.cacheControl = options.cacheControl;
    // A twin is taken as it is, whatever its size; only forms compressed here have to prove
    // smaller than the plain bytes.
    if (auto twin = contents.find(name + ".gz"); twin != contents.end()) {
      r.gzip = std::make_shared<const std::string>(twin->second);
    } else if (Compressible(type) && data.size() > 256) {
      std::string gz = Gzip(data);
      if (gz.size() < data.size()) r.gzip = std::make_shared<const std::string>(std::move(gz));
    }
    // The move empties `data`, so it must come after the hash, the size test and the compression.
    // The key stays in `contents`, so later names can still find their partner.
    r.plain = std::make_shared<const std::string>(std::move(data));
    out->files_.emplace(name, std::move(r));
  }
  out->options_ = std::move(options);
  return std::shared_ptr<const StaticFiles>(std::move(out));
}

Response StaticFiles::Serve(const Request& request, std::string_view path) const {
  std::string key(path);
  // "" becomes "index.html" and "docs/" becomes "docs/index.html" with the default index file.
  // "docs" without the slash is looked up as written and does not lead to the folder's index.
  if (key.empty() || key.back() == '/') key += options_.indexFile;
  auto it = files_.find(key);
  if (it == files_.end() && options_.spaFallback) {
    bool api = false;
    // A plain prefix test on the key: "v1/missing" matches "v1/" and stays a 404, while "v1" alone
    // does not match and may fall back.
    for (const auto& p : options_.apiPrefixes) api = api || key.compare(0, p.size(), p) == 0;
    // If the root has no index file, this lookup fails too and the answer is still 404.
    if (!api) it = files_.find(options_.indexFile);
  }
  Response r = it == files_.end() ? ErrorResponse(status::kNotFound, "not found", "no such file")
                                  : Represent(request, it->second);
  // Applied after the choice above, so the 404 answer carries these headers as well.
  for (const auto& [name, value] : options_.headers) r.Header(name, value);
  return r;
}

std::vector<std::string> StaticFiles::Paths() const {
  std::vector<std::string> out;
  // The map's order makes the result sorted. Twins folded into another file are not listed.
  for (const auto& [name, r] : files_) out.push_back(name);
  return out;
}

}  // namespace http
