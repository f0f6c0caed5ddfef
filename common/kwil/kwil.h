// kwil: the framework's shared values, created once by the start-up steps (InitValues, then
// InitRuntime, then InitServices) on the main thread and owned by kwil for the life of the
// process. After start-up they are read without locks; the services themselves (caches,
// filter, scheduler, logger, generator) synchronise their own use.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/kwil/kwilconfig/kwilconfig.h"
#include "common/utils/generator.h"
#include "platform/cache/cache.h"
#include "platform/cron/cron.h"
#include "platform/filter/filter.h"
#include "platform/i18n/i18n.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace orm {
class DB;
}

namespace kwil {

// One column description.
struct ColumnInfo {
  std::string Comment;
  std::string Length;
  bool Nullable = false;
  std::string PropertyName;
  std::string Type;
};

// A function registered by name in FuncMap; its operations belong to the modules using it.
class KwilFunc {
 public:
  virtual ~KwilFunc() = default;
};

// One entry of the command registry.
struct Cmd {
  std::function<std::any(std::vector<std::any>)> Func;  // the handler
  const std::type_info* Req = nullptr;                  // the request record's type
  std::vector<int> HeaderFieldIndex;                    // path to the header field
  bool UseConn = false;                                 // handler takes the connection
  std::function<std::any()> NewReqFunc;                 // a new empty request, type-erased
  std::function<std::shared_ptr<void>()> NewReqValue;   // a new empty request, as a handle
};

// The settings record (kwilconfig::Config after the module's step).
extern std::shared_ptr<const kwilconfig::sConfig> Config;
extern std::map<std::string, std::vector<std::shared_ptr<ColumnInfo>>> ModelInfo;
// Database connections by group name; filled by the persistence core.
extern std::map<std::string, std::shared_ptr<orm::DB>> GormDBS;
// Stays in memory in both modes.
extern std::shared_ptr<cache::Cache> CacheEPS;
// In memory, or in Redis in Redis mode (keys prefixed "kwil:cache:").
extern std::shared_ptr<cache::Cache> CacheManager;
// This process's instance identifier: 32 characters, digits and lower-case letters.
extern std::string ProcessFlag;
extern bool IsRedisMode;
extern std::shared_ptr<i18n::Manager> I18n;
// Null in memory mode.
extern std::shared_ptr<redis::Client> Redis;
extern std::map<std::string, std::shared_ptr<KwilFunc>> FuncMap;
extern std::map<uint32_t, Cmd> CmdCache;
extern std::shared_ptr<logging::Logger> Logger;
extern std::shared_ptr<cron::Scheduler> Cron;
// Null until InitServices.
extern std::shared_ptr<filter::Filter> Filter;
extern std::shared_ptr<utils::Generator> DefaultGenerator;

// The prefix of CacheManager's keys in Redis.
inline constexpr const char* kRedisCachePrefix = "kwil:cache:";

// Step A: creates the values above (Config from kwilconfig::Config; requires its step to have
// run). A GameOnlineID whose low 8 bits exceed 31 raises "node ID must be between 0 and 31".
void InitValues();

// Step B: the time zone "Asia/Shanghai" (a missing zone is fatal), the start lines, the node
// "redis.kwil" (reader failure: an error line, then fatal with the reader's error) and memory
// or Redis mode (a client that cannot be created is fatal).
void InitRuntime();

// Step C: logger flags 43, the filter with its nine built-in lists, the cron loop.
void InitServices();

// The time zone step B sets, and the check it makes: the zone file exists and is a zone file.
inline constexpr const char* kTimeZone = "Asia/Shanghai";
base::Error CheckTimeZone(const std::string& zoneinfoRoot, const std::string& name);

}  // namespace kwil
