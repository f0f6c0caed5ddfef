// A cache storage in Redis: every key is stored as `prefix` + key, so Clear() removes only
// this storage's keys. Expiry through PX. It behaves the same in every mode of the client:
// Clear() and Size() look at every primary (SCAN MATCH prefix*, on each Cluster primary), and
// Clear() deletes in one round trip per primary (in a Cluster, keys grouped by slot).
// Size() and Clear() see keys moved between Cluster nodes during the call at most once.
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
