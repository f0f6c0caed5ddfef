// Step B: time zone, start lines, memory or Redis mode.
#include <stdlib.h>
#include <time.h>

#include <chrono>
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

void SetTimeZone() {
  if (base::Error err = CheckTimeZone("/usr/share/zoneinfo", kTimeZone)) base::Fatal(err);
  setenv("TZ", kTimeZone, 1);
  tzset();
}

void EnterRedisMode(const conf::Value& node) {
  redis::Config cfg;
  redis::MapNode(node, cfg);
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
  base::Result<const conf::Value*> node = conf::FileValue("redis.kwil");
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
