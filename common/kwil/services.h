// The framework's shared services: caches, instance identifier, internationalisation, Redis,
// logger, cron scheduler, sensitive-word filter and ID generator.
//
// Step A (kwil.h) creates them, step B chooses memory or Redis mode, step C starts the filter
// and the cron loop; all on the main thread. Afterwards the pointers are read without locks;
// the services themselves synchronise their own use.
#pragma once

#include <memory>
#include <string>

#include "common/utils/generator.h"
#include "platform/cache/cache.h"
#include "platform/cron/cron.h"
#include "platform/filter/filter.h"
#include "platform/i18n/i18n.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace kwil {

// Stays in memory in both modes.
extern std::shared_ptr<cache::Cache> CacheEPS;
// In memory, or in Redis in Redis mode (keys prefixed kRedisCachePrefix).
extern std::shared_ptr<cache::Cache> CacheManager;
// This process's instance identifier: 32 characters, digits and lower-case letters.
extern std::string ProcessFlag;
extern bool IsRedisMode;
extern std::shared_ptr<i18n::Manager> I18n;
// Null in memory mode.
extern std::shared_ptr<redis::Client> Redis;
extern std::shared_ptr<logging::Logger> Logger;
extern std::shared_ptr<cron::Scheduler> Cron;
// Null until step C.
extern std::shared_ptr<filter::Filter> Filter;
extern std::shared_ptr<utils::Generator> DefaultGenerator;

// The prefix of CacheManager's keys in Redis.
inline constexpr const char* kRedisCachePrefix = "kwil:cache:";
// The configuration node of Redis mode. When it is in the file, each of its keys may come
// from the environment instead (REDIS_KWIL_PASS for pass, REDIS_KWIL_MAXACTIVE for maxActive).
inline constexpr const char* kRedisNode = "redis.kwil";

}  // namespace kwil
