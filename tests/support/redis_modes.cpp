/*
 * Turns the KWIL_TEST_REDIS_* environment variables into client settings and lists them as named
 * modes. An unset variable becomes an empty string, and an empty Address marks a mode as
 * unavailable, which RedisModes() uses to drop it. The name list and the lookup by name both
 * rebuild the modes from the environment, so they agree as long as the variables stay unchanged.
 */
#include "tests/support/redis_modes.h"

#include <stdlib.h>

namespace testsupport {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

redis::Config With(redis::Config cfg, int64_t protocol) {
  cfg.Protocol = protocol;
  return cfg;
}

}  // namespace

redis::Config SingleRedis() {
  redis::Config cfg;
  cfg.Address = Env("KWIL_TEST_REDIS_ADDR");
  return cfg;
}

redis::Config SentinelRedis() {
  redis::Config cfg;
  cfg.Address = Env("KWIL_TEST_REDIS_SENTINELS");
  cfg.MasterName = Env("KWIL_TEST_REDIS_MASTER_NAME");
  cfg.Pass = Env("KWIL_TEST_REDIS_DATA_PASS");
  cfg.SentinelPass = Env("KWIL_TEST_REDIS_SENTINEL_PASS");
  return cfg;
}

redis::Config ClusterRedis() {
  redis::Config cfg;
  cfg.Address = Env("KWIL_TEST_REDIS_CLUSTER");
  cfg.Cluster = true;
  return cfg;
}

redis::Config TlsRedis() {
  redis::Config cfg;
  cfg.Address = Env("KWIL_TEST_REDIS_TLS_ADDR");
  cfg.TLS = true;
  // Set only when there is a TLS server, so runs without one keep their own SSL_CERT_FILE; the
  // final 1 replaces an existing value.
  if (!cfg.Address.empty()) setenv("SSL_CERT_FILE", Env("KWIL_TEST_REDIS_TLS_CA").c_str(), 1);
  return cfg;
}

std::vector<RedisMode> RedisModes() {
  std::vector<RedisMode> all{
      {"single", SingleRedis()},
      {"single_protocol3", With(SingleRedis(), 3)},
      {"tls", TlsRedis()},
      {"sentinel", SentinelRedis()},
      {"sentinel_protocol3", With(SentinelRedis(), 3)},
      {"cluster", ClusterRedis()},
      {"cluster_protocol3", With(ClusterRedis(), 3)},
  };
  std::erase_if(all, [](const RedisMode& m) { return m.cfg.Address.empty(); });
  return all;
}

std::vector<std::string> RedisModeNames() {
  std::vector<std::string> names;
  for (const RedisMode& m : RedisModes()) names.push_back(m.name);
  // A suite with no mode would be reported as an error: it skips instead.
  if (names.empty()) names.push_back("none");
  return names;
}

RedisMode RedisModeNamed(const std::string& name) {
  for (RedisMode& m : RedisModes()) {
    if (m.name == name) return m;
  }
  // Also reached for "none", the placeholder from RedisModeNames(): the empty name tells the
  // caller to skip.
  return {};
}

}  // namespace testsupport
