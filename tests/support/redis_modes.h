// The Redis servers scripts/test starts (scripts/lib/redis_fleet.sh), as client settings: one
// entry per mode in which the cache must behave as on a single server.
//
// Modes whose servers are not in the environment are left out. Using the TLS mode sets
// SSL_CERT_FILE to the test's certificate authority, which the client then trusts as the
// system's store.
#pragma once

#include <string>
#include <vector>

#include "platform/redis/config.h"

namespace testsupport {

struct RedisMode {
  std::string name;  // usable in a test name: letters, digits and '_'
  redis::Config cfg;
};

// single, single_protocol3, tls, sentinel, sentinel_protocol3, cluster, cluster_protocol3.
std::vector<RedisMode> RedisModes();
// The names of RedisModes(), and the mode of a name (an empty name when it is not available).
std::vector<std::string> RedisModeNames();
RedisMode RedisModeNamed(const std::string& name);

// Test settings for the shared servers, or a config with an empty Address when the server is
// not in the environment.
redis::Config SingleRedis();
redis::Config SentinelRedis();  // the primary of the sentinels, passwords set
redis::Config ClusterRedis();
redis::Config TlsRedis();       // trusts the test authority (SSL_CERT_FILE)

}  // namespace testsupport
