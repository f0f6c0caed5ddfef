// kwil: the framework's shared values and the three start-up steps that create them, run once
// on the main thread in this order: InitValues, InitRuntime, InitServices.
//
// The values live in four headers, so that a module includes (and links) only what it uses:
//   settings.h     Config, the settings record
//   connections.h  GormDBS, the database connection of each group
//   registries.h   ModelInfo, FuncMap, CmdCache
//   services.h     caches, instance identifier, I18n, Redis, Logger, Cron, Filter, generator
// This header brings all of them, for the start-up list and for modules that use many.
#pragma once

#include <string>

#include "common/kwil/connections.h"
#include "common/kwil/registries.h"
#include "common/kwil/services.h"
#include "common/kwil/settings.h"
#include "platform/base/error.h"

namespace kwil {

// Step A: creates the values (Config from kwilconfig::Config; requires its step to have run).
// A GameOnlineID whose low 8 bits exceed 31 raises "node ID must be between 0 and 31".
void InitValues();

// Step B: the time zone "Asia/Shanghai" (a zone that cannot be loaded, or that the C library
// does not end up using, is fatal), the start lines, the node "redis.kwil" (reader failure: an
// error line, then fatal with the reader's error) and memory or Redis mode (a client that
// cannot be created is fatal). In Redis mode a warning line is logged for each unknown key of
// the node (naming the closest known key) and each value that does not convert, and for
// tlsSkipVerify; each key of the node is taken from its environment variable when that is set
// (REDIS_KWIL_PASS for pass).
void InitRuntime();

// Step C: logger flags 43, the filter with its nine built-in lists, the cron loop.
void InitServices();

// The time zone step B sets, and the check it makes first: the zone file exists under
// `zoneinfoRoot` and is a zone file.
inline constexpr const char* kTimeZone = "Asia/Shanghai";
base::Error CheckTimeZone(const std::string& zoneinfoRoot, const std::string& name);

}  // namespace kwil
