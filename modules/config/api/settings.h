// The configuration server's settings: the framework's server.address and server.name, and
// the server's own keys under "server", each with its default, bounds and help in one table.
//
// Each key is read as the framework reads every settings key: from its environment variable
// when that is set (SERVER_WATCH_HOLD for server.watch.hold), else from the configuration file;
// an empty value (or the number 0) means the default. Durations are texts with a unit ("30s",
// "500ms"); sizes and counts are whole numbers. A value that does not convert or lies outside
// its bounds ends start-up with an error naming the key; a key under "server" that the table
// does not know is named in a warning with the key it most likely meant.
//
// Read once at start-up, on the main thread; the record is a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace configapi {

using std::chrono::milliseconds;

struct ServerSettings {
  std::string address = "8080";  // server.address: see platform/http/address.h
  std::string name;              // server.name: shown by /healthz and in the start line
  std::string tlsCertFile;       // server.tls.certFile: PEM, chain after the certificate
  std::string tlsKeyFile;        // server.tls.keyFile: PEM
  size_t ioThreads = 2;
  size_t poolThreads = 4;
  size_t poolQueue = 256;
  size_t maxConnections = 20000;
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 64 * 1024;
  milliseconds idleTimeout{60000};
  milliseconds requestTimeout{15000};
  milliseconds writeTimeout{15000};
  milliseconds recheck{10000};
  milliseconds watchHold{30000};
  milliseconds heartbeat{15000};
  size_t maxWatchers = 20000;
  milliseconds tokenRefresh{2000};
  milliseconds shutdownGrace{10000};
  bool accessLog = true;
};

// One line of the table, for --help and the documentation.
struct SettingInfo {
  std::string key;
  std::string defaultText;
  std::string help;
};
std::vector<SettingInfo> SettingsTable();

// Reads the settings (server.address and server.name as given; the rest from the keys).
// `warn` gets one line per unknown key.
base::Result<ServerSettings> ReadServerSettings(std::string address, std::string name,
                                                const std::function<void(const std::string&)>& warn);

}  // namespace configapi
