// A cache storage in Redis: every key is stored as `prefix` + key, so Clear() removes only
// this storage's keys (SCAN MATCH prefix* + DEL). Expiry through PX.
//
// Thread-safety: safe for concurrent use (as the client).
#pragma once

#include <memory>
#include <string>

#include "platform/cache/cache.h"
#include "platform/redis/redis.h"

namespace redis {

std::shared_ptr<cache::Adapter> NewCacheAdapter(std::shared_ptr<Client> client, std::string prefix);

}  // namespace redis
