// The configuration server as one object: the HTTP server with the API's routes, the snapshot
// loader, the token sync, the watchers and the metrics, started and stopped together. The
// executable (tools/config-server) and in-process tests build one.
//
// Start: the HTTP server listens at once; the loader and the token sync begin reaching the
// database in the background, so a server started while the database is down answers the
// probes, and 503 elsewhere, until they succeed.
//
// Stop(grace): the HTTP server stops accepting, lets requests under way finish within `grace`
// (held long-polls are answered 503 and event streams end at once), then the loader and the
// token sync end.
//
// Thread-safety: Start, Port and Stop from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/config/api/loader.h"
#include "modules/config/api/settings.h"
#include "platform/base/result.h"
#include "platform/log/log.h"

namespace configapi {

struct ServiceOptions {
  ServerSettings settings;
  LoaderDatabase database;           // the loader's connections; the token sync uses `connect` too
  std::vector<ServedTable> tables;   // what is served (ServedTables); the specs outlive the service
  std::shared_ptr<logging::Logger> logger;  // the access log and the service's lines
};

class ConfigService {
 public:
  // Errors: the HTTP server could not start (address, TLS files).
  static base::Result<std::unique_ptr<ConfigService>> Start(ServiceOptions options);
  ~ConfigService();  // Stop(0)
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  uint16_t Port() const;
  void Stop(std::chrono::milliseconds grace);

  struct Parts;

 private:
  explicit ConfigService(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace configapi
