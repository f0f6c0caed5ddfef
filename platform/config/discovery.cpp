// Finding the configuration file: the search folders, the places inside them, the name and
// then the known extensions.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/base/cmdline.h"
#include "platform/base/format.h"
#include "platform/config/config.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kExtensions = {
    "toml", "yaml", "yml", "json", "ini", "xml", "properties"};
constexpr std::array<std::string_view, 3> kPlaces = {"", "config", "manifest/config"};

std::mutex g_source_mu;
std::string g_main_source;

// The framework option: the command line wins over the environment; empty counts as unset.
std::string FrameworkOption(std::string_view option, const char* env) {
  if (auto v = base::CommandLineOption(option); v && !v->empty()) return *v;
  const char* e = std::getenv(env);
  return e ? e : "";
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A regular file or anything else that is not a folder (a match that is a folder does not
// count).
bool IsFileMatch(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string ExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

bool HasKnownExtension(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto k : kExtensions) {
    if (ext == k) return true;
  }
  return false;
}

// The first existing file named `name` through all folders and places.
std::optional<std::string> Find(const Discovery& d, const std::string& name) {
  if (fs::path(name).is_absolute()) {
    if (IsFileMatch(name)) return name;
    return std::nullopt;
  }
  for (const auto& folder : d.folders) {
    for (auto place : kPlaces) {
      fs::path p = fs::path(folder) / place / name;
      if (IsFileMatch(p)) return p.lexically_normal().string();
    }
  }
  return std::nullopt;
}

}  // namespace

void SetMainSourceFolder(std::string folder) {
  std::lock_guard lock(g_source_mu);
  g_main_source = std::move(folder);
}

base::Result<Discovery> ProcessDiscovery() {
  Discovery d;
  if (std::string name = FrameworkOption("kwil.config.file", "KWIL_CONFIG_FILE"); !name.empty()) {
    d.fileName = name;
  }
  if (std::string path = FrameworkOption("kwil.config.path", "KWIL_CONFIG_PATH"); !path.empty()) {
    if (!IsDir(path)) {
      return base::Errorf("configuration folder %q does not exist", path);
    }
    d.folders.push_back(path);
    return d;
  }
  std::string main_source;
  {
    std::lock_guard lock(g_source_mu);
    main_source = g_main_source;
  }
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  for (const std::string& f : {cwd, main_source, ExecutableFolder()}) {
    if (f.empty() || !IsDir(f)) continue;
    bool seen = false;
    for (const auto& g : d.folders) seen = seen || g == f;
    if (!seen) d.folders.push_back(f);
  }
  return d;
}

base::Result<std::string> Locate(const Discovery& d) {
  if (d.fileName.empty()) return base::Errorf("no configuration file name given");
  if (auto p = Find(d, d.fileName)) return *p;
  if (!HasKnownExtension(d.fileName)) {
    for (auto ext : kExtensions) {
      if (auto p = Find(d, d.fileName + "." + std::string(ext))) return *p;
    }
  }
  std::string where;
  for (const auto& f : d.folders) where += (where.empty() ? "" : ", ") + base::Quote(f);
  if (fs::path(d.fileName).is_absolute()) where = "its absolute path";
  return base::Errorf("configuration file %q not found (searched %s)", d.fileName,
                      where.empty() ? std::string("no folder") : where);
}

}  // namespace conf
