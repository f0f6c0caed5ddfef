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

// Without the dot and in lower case, as HasKnownExtension compares them. The order is the search
// order: config.toml in the last folder wins over config.yaml in the first.
constexpr std::array<std::string_view, 7> kExtensions = {
    "toml", "yaml", "yml", "json", "ini", "xml", "properties"};
// The empty place is the folder itself: "/srv" / "" / "config" gives /srv/config.
constexpr std::array<std::string_view, 3> kPlaces = {"", "config", "manifest/config"};

// Guards g_main_source, which SetMainSourceFolder writes and ProcessDiscovery copies.
std::mutex g_source_mu;
std::string g_main_source;

// A framework option's value and where it was given ("--kwil.config.path=" or
// "KWIL_CONFIG_PATH"), for messages.
struct Option {
  std::string value;
  std::string source;
};

// The framework option: the command line wins over the environment; empty counts as unset.
Option FrameworkOption(std::string_view option, const char* env) {
  // The source keeps the "=" so that a message shows the option as it is typed. An empty option
  // falls through to the environment.
  if (auto v = base::CommandLineOption(option); v && !v->empty()) return {*v, "--" + std::string(option) + "="};
  const char* e = std::getenv(env);
  // The source names the variable even when it is unset, so callers test the value first.
  return {e ? e : "", env};
}

// How to point the reader at a file, for the end of a message that found none.
constexpr const char* kHowToPoint =
    "name the file with KWIL_CONFIG_FILE=PATH or --kwil.config.file=PATH, or the folder to search with "
    "KWIL_CONFIG_PATH=DIR or --kwil.config.path=DIR";

bool IsDir(const std::string& p) {
  // With an error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A regular file or anything else that is not a folder (a match that is a folder does not
// count).
bool IsFileMatch(const fs::path& p) {
  std::error_code ec;
  // status follows symbolic links, so a link to a folder is no match, while a pipe or device is
  // one.
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string ExecutableFolder() {
  std::error_code ec;
  // The link gives the executable's own path, whatever the working directory or argv[0]. On
  // failure the result is empty, which ProcessDiscovery skips.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

bool HasKnownExtension(const std::string& name) {
  // "config.YAML" gives ".YAML", then "yaml", which is known. "app.prod" gives "prod", which is
  // not, so Locate goes on to app.prod.toml.
  std::string ext = fs::path(name).extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto k : kExtensions) {
    if (ext == k) return true;
  }
  return false;
}

// The first existing file named `name` through all folders and places. Folders met under
// that name are added to `skipped`.
std::optional<std::string> Find(const Discovery& d, const std::string& name, std::vector<std::string>& skipped) {
  auto check = [&](const fs::path& p) -> std::optional<std::string> {
    if (IsFileMatch(p)) return p.lexically_normal().string();
    // A folder under the name does not end the search; it is only remembered for Locate's error
    // message.
    if (IsDir(p.string())) skipped.push_back(p.lexically_normal().string());
    return std::nullopt;
  };
  // Joining an absolute name to a folder would give the name itself each time, so one check is
  // enough.
  if (fs::path(name).is_absolute()) return check(name);
  for (const auto& folder : d.folders) {
    for (auto place : kPlaces) {
      if (auto p = check(fs::path(folder) / place / name)) return p;
    }
  }
  return std::nullopt;
}

// "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // For three items, i = 1 adds ", " and i = 2, the last, adds " and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

void SetMainSourceFolder(std::string folder) {
  std::lock_guard lock(g_source_mu);
  g_main_source = std::move(folder);
}

base::Result<Discovery> ProcessDiscovery() {
  Discovery d;
  if (Option name = FrameworkOption("kwil.config.file", "KWIL_CONFIG_FILE"); !name.value.empty()) {
    d.fileName = name.value;
  }
  if (Option path = FrameworkOption("kwil.config.path", "KWIL_CONFIG_PATH"); !path.value.empty()) {
    std::error_code ec;
    // The status is taken once and its type tested below, so that a folder, a file, an unreadable
    // path and a missing one each get their own outcome.
    const fs::file_status st = fs::status(path.value, ec);
    if (fs::is_directory(st)) {
      d.folders.push_back(path.value);
      // Returning here leaves the configured folder as the only one searched.
      return d;
    }
    if (fs::exists(st)) {
      return base::Errorf("configuration folder %q is a file, not a folder (named by %s): name a file with "
                          "KWIL_CONFIG_FILE=PATH or --kwil.config.file=PATH",
                          path.value, path.source);
    }
    // A missing path sets ec as well, so that code is left to the message below; others, such as
    // permission denied, give the system's reason.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Errorf("configuration folder %q cannot be searched (named by %s): %s", path.value, path.source,
                          ec.message());
    }
    return base::Errorf("configuration folder %q does not exist (named by %s)", path.value, path.source);
  }
  std::string main_source;
  {
    // Held only for the copy, not during the file system calls that follow.
    std::lock_guard lock(g_source_mu);
    main_source = g_main_source;
  }
  std::error_code ec;
  // If the working directory cannot be read, this is empty and the loop skips it.
  std::string cwd = fs::current_path(ec).string();
  for (const std::string& f : {cwd, main_source, ExecutableFolder()}) {
    if (f.empty() || !IsDir(f)) continue;
    bool seen = false;
    // A tool started from its own folder would otherwise search it, and list it in errors, twice.
    // The comparison is by text, so two spellings of one folder both stay.
    for (const auto& g : d.folders) seen = seen || g == f;
    if (!seen) d.folders.push_back(f);
  }
  return d;
}

base::Result<std::string> Locate(const Discovery& d) {
  if (d.fileName.empty()) return base::Errorf("no configuration file name given");
  std::vector<std::string> skipped;
  // Collects each name tried, quoted, for the message at the end.
  std::vector<std::string> names = {base::Quote(d.fileName)};
  if (auto p = Find(d, d.fileName, skipped)) return *p;
  // A name such as "config.yaml" is tried only as given, never as config.yaml.toml.
  if (!HasKnownExtension(d.fileName)) {
    for (auto ext : kExtensions) {
      const std::string name = d.fileName + "." + std::string(ext);
      names.push_back(base::Quote(name));
      if (auto p = Find(d, name, skipped)) return *p;
    }
  }
  const bool absolute = fs::path(d.fileName).is_absolute();
  // Find checks the bare name first, so if that is a folder it is the front entry. The comparison
  // tells it from a folder met later under an added extension, such as /etc/app.toml for /etc/app.
  if (absolute && !skipped.empty() && skipped.front() == fs::path(d.fileName).lexically_normal().string()) {
    return base::Errorf("configuration file %q is a folder, not a file: %s", d.fileName, kHowToPoint);
  }
  std::string where;
  if (absolute) {
    where = "as an absolute path";
  } else if (d.folders.empty()) {
    where = "in no folder";
  } else {
    std::vector<std::string> folders;
    for (const auto& f : d.folders) folders.push_back(base::Quote(f));
    where = "in " + Listed(folders) + " (each folder itself, its config/ and its manifest/config/)";
  }
  std::string folderNote;
  // Mentions folders that bore a tried name, since a user who sees that name on disk would
  // otherwise not know why it was passed over.
  if (!skipped.empty()) {
    std::vector<std::string> quoted;
    for (const auto& f : skipped) quoted.push_back(base::Quote(f));
    folderNote = "; " + Listed(quoted) + (skipped.size() == 1 ? " is a folder" : " are folders") + ", not a file";
  }
  return base::Errorf("configuration file %q not found: tried %s %s%s; %s", d.fileName, Listed(names), where,
                      folderNote, kHowToPoint);
}

}  // namespace conf
