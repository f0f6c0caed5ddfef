/*
 * Forces the load first, since the path is known only afterwards, then prints it even when parsing
 * failed.
 */
#include "platform/cli/config_notice.h"

#include <cstdio>
#include <string>

#include "platform/config/config.h"

namespace cli {

void SayConfigFile(std::string_view program) {
  conf::ProcessFile();
  const std::string& path = conf::ProcessFilePath();
  if (path.empty()) return;
  std::fputs((std::string(program) + ": configuration file " + path + "\n").c_str(), stderr);
}

}  // namespace cli
