// Step B: time zone, start lines, memory or Redis mode.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/kwil/kwil.h"
#include "platform/base/process.h"
#include "platform/redis/cache_adapter.h"

namespace kwil {

namespace {

std::string NowText() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The folder the C library loads zones from: TZDIR when set, else the system's database.
std::string ZoneinfoRoot() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// The zone the process really uses must be the one asked for: a zone database that lacks it,
// or holds something else under its name, leaves the C library in UTC without a word.
base::Error VerifyTimeZone() {
  // 2025-01-01 and 2025-07-01, 00:00 UTC: Shanghai has kept +08:00 "CST" all year since 1992.
  for (const time_t t : {time_t{1735689600}, time_t{1751328000}}) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return base::Errorf("time zone %s: local time unavailable", kTimeZone);
    const std::string name = tm.tm_zone != nullptr ? tm.tm_zone : "";
    if (tm.tm_gmtoff != 8 * 3600 || name != "CST") {
      const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
      return base::Errorf("time zone %s is not in effect: the C library uses %q at %s%02d:%02d (zone folder %s)",
                          kTimeZone, name, tm.tm_gmtoff < 0 ? "-" : "+", off / 3600, off % 3600 / 60,
                          ZoneinfoRoot());
    }
  }
  return {};
}

void SetTimeZone() {
  if (base::Error err = CheckTimeZone(ZoneinfoRoot(), kTimeZone)) base::Fatal(err);
  setenv("TZ", kTimeZone, 1);
  tzset();
  if (base::Error err = VerifyTimeZone()) base::Fatal(err);
}

void EnterRedisMode(const conf::Value& node) {
  redis::Config cfg;
  for (const std::string& warning : redis::MapNode(node, cfg, kRedisNode)) Logger->Warning({warning});
  // Every key may come from the environment instead (the passwords need not be in the file).
  for (const std::string& warning : redis::ApplyEnvironment(cfg, kRedisNode)) Logger->Warning({warning});
  if (cfg.TLS && cfg.TLSSkipVerify) {
    Logger->Warning({"redis.kwil: tlsSkipVerify is on: the server's certificate is not verified"});
  }
  auto client = redis::Client::New(cfg);
  if (!client.ok()) base::Fatal(client.error());
  Redis = *client;
  CacheManager->SetAdapter(redis::NewCacheAdapter(Redis, kRedisCachePrefix));
  IsRedisMode = true;
}

}  // namespace

base::Error CheckTimeZone(const std::string& zoneinfoRoot, const std::string& name) {
  const std::string path = zoneinfoRoot + "/" + name;
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("unknown time zone %s: %s: %s", name, path, std::strerror(errno));
  char magic[4] = {};
  f.read(magic, sizeof magic);
  if (f.gcount() != 4 || std::memcmp(magic, "TZif", 4) != 0) {
    return base::Errorf("unknown time zone %s: %s is not a time-zone file", name, path);
  }
  return {};
}

void InitRuntime() {
  SetTimeZone();
  Logger->Debug({"module kwil init start ...", NowText()});
  base::Result<const conf::Value*> node = conf::FileValue(kRedisNode);
  if (!node.ok()) {
    Logger->Error({"初始化缓存失败,请检查配置文件"});
    base::Fatal(node.error());
  }
  if (!conf::IsEmpty(*node)) EnterRedisMode(**node);
  Logger->Debug({"当前实例ID:", ProcessFlag});
  Logger->Debug({"是否缓存模式:", IsRedisMode});
  Logger->Debug({"module kwil init finished ..."});
}

}  // namespace kwil
