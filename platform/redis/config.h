// The Redis client's settings, as the "redis.kwil" node gives them, and their checks.
//
// Keys (matched ignoring letter case and every character that is not an ASCII letter or
// digit) and what a key left out means:
//   address        "127.0.0.1:6379". host:port ([v6]:port; a host alone means port 6379);
//                  several, comma-separated: the sentinels (with masterName) or the Cluster's
//                  seed nodes
//   db             0; must be 0 in Cluster mode
//   user, pass     none: no authentication (user without pass authenticates nobody)
//   sentinel_user, sentinel_pass   none: the sentinels are asked without authentication
//   minIdle        0: connections opened ahead and kept idle, per server
//   maxIdle        10: idle connections kept per server; more are closed when returned
//   maxActive      100: connections per server, in use or idle; 0 means no limit
//   maxConnLifetime  0 (none): a connection older than this is closed when next idle
//   idleTimeout    5m: an idle connection is closed after this long; 0: never
//   waitTimeout    10s: the longest a call waits for a connection when maxActive are in use;
//                  0: it does not wait
//   dialTimeout    10s; readTimeout 30s (for all of one exchange's replies); writeTimeout
//                  30s (0: none). Durations: a bare number counts nanoseconds, any other text
//                  is a duration text ("300ms")
//   masterName     none; set: Sentinel mode, the primary of this name
//   tls            false; tlsSkipVerify false (true: the certificate is not checked)
//   slaveOnly      false; true: reads go to replicas (Sentinel or Cluster mode)
//   cluster        false; true (or several addresses without masterName): Cluster mode
//   protocol       2; or 3 (HELLO 3)
//
// Thread-safety: plain values and pure functions (ApplyEnvironment reads the environment).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/config.h"

namespace redis {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string Address = "127.0.0.1:6379";
  int64_t Db = 0;
  std::string User;
  std::string Pass;  // secret: never logged or shown
  std::string SentinelUser;
  std::string SentinelPass;  // secret
  int64_t MinIdle = 0;
  int64_t MaxIdle = 10;
  int64_t MaxActive = 100;
  Duration MaxConnLifetime{0};
  Duration IdleTimeout{std::chrono::minutes(5)};
  Duration WaitTimeout{std::chrono::seconds(10)};
  Duration DialTimeout{std::chrono::seconds(10)};
  Duration ReadTimeout{std::chrono::seconds(30)};
  Duration WriteTimeout{std::chrono::seconds(30)};
  std::string MasterName;
  bool TLS = false;
  bool TLSSkipVerify = false;
  bool SlaveOnly = false;
  bool Cluster = false;
  int64_t Protocol = 0;  // 0: the default, 2
};

// The keys of the node, in the order above.
const std::vector<std::string_view>& KnownKeys();

// Maps the section `node` (found at the dotted `path`) onto `cfg`. Keys that match no setting
// and values that do not convert leave `cfg` as it was; each gives one warning, returned in
// the node's order: "redis.kwil: unknown key \"password\" ignored (did you mean pass?)",
// "redis.kwil.dialTimeout: not a duration, ignored". Warnings never quote a value.
std::vector<std::string> MapNode(const conf::Value& node, Config& cfg, std::string_view path = "redis.kwil");

// Then takes each key of the node from its environment variable when that is set, by the rule of
// the settings keys (the dotted path in upper case, dots as underscores): path "redis.kwil",
// key "pass" -> REDIS_KWIL_PASS, "maxActive" -> REDIS_KWIL_MAXACTIVE. A set variable wins over
// the file, even when empty: the key then takes its default (no password, for pass).
// A value that does not convert leaves `cfg` as it was and gives one warning, in the order of
// the keys: "REDIS_KWIL_MAXACTIVE: not an integer, ignored". Warnings never quote a value.
std::vector<std::string> ApplyEnvironment(Config& cfg, std::string_view path = "redis.kwil");

enum class Mode { kSingle, kSentinel, kCluster };
// Sentinel when masterName is set; Cluster when `cluster` or several addresses; else single.
Mode ModeOf(const Config& cfg);

// One server's address.
struct Endpoint {
  std::string host;
  int port = 6379;
  std::string Text() const;  // host:port ([v6]:port)
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port", "[v6]:port" or "host". The error quotes the text, any user:password@ part
// left out.
base::Result<Endpoint> ParseEndpoint(std::string_view text);
// A comma-separated list (spaces around entries ignored; empty entries refused).
base::Result<std::vector<Endpoint>> ParseAddresses(std::string_view text);

// Checks what New() needs: addresses, ranges, combinations. The error names the key.
base::Error Validate(const Config& cfg);

}  // namespace redis
