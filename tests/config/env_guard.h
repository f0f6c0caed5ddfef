// Test helper: sets and unsets environment variables for one test, restores them after, and
// makes the configuration reader discover and load again.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/base/cmdline.h"
#include "platform/config/config.h"

namespace configtest {

// The variables the reader and the settings record consult.
inline const char* const kWatched[] = {
    "KWIL_CONFIG_FILE", "KWIL_CONFIG_PATH", "VORLANE_AUTOMIGRATE", "SERVER_NAME", "VORLANE_EPS",
    "SERVER_ADDRESS", "VORLANE_FILE_MODE", "VORLANE_FILE_DOMAIN", "VORLANE_FILE_OSS_ENDPOINT",
    "VORLANE_FILE_OSS_ACCESSKEYID", "VORLANE_FILE_OSS_SECRETACCESSKEY", "VORLANE_FILE_OSS_USESSL",
    "VORLANE_FILE_OSS_BUCKETNAME", "VORLANE_FILE_OSS_LOCATION"};

class EnvGuard {
 public:
  // Starts from a clean slate: every watched variable unset, no command line.
  EnvGuard() {
    for (const char* name : kWatched) Set(name, std::nullopt);
    const char* argv[] = {"test"};
    base::SetCommandLine(1, argv);
    conf::TEST_Reset();
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    const char* argv[] = {"test"};
    base::SetCommandLine(1, argv);
    conf::TEST_Reset();
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullopt unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
    conf::TEST_Reset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace configtest
