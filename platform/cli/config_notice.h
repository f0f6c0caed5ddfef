// The line with which a command-line tool names the configuration file it read, on standard
// error: "config-migrate: configuration file /srv/vorlane/config.yaml". Another program's file
// found first by the search (a config.json in the working directory) is then seen at once.
#pragma once

#include <string_view>

namespace cli {

// Finds and reads the configuration file now (the framework's options choose it: call this
// after base::SetCommandLine) and names it. Says nothing when no file was found: start-up then
// ends with an error that says what was tried.
void SayConfigFile(std::string_view program);

}  // namespace cli
