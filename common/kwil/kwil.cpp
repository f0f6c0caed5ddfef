// Step A, and the storage of the shared services (services.h).
#include <chrono>

#include "common/kwil/kwil.h"
#include "platform/uid/uid.h"

namespace kwil {

std::shared_ptr<cache::Cache> CacheEPS;
std::shared_ptr<cache::Cache> CacheManager;
std::string ProcessFlag;
bool IsRedisMode = false;
std::shared_ptr<i18n::Manager> I18n;
// Still null after InitValues, which neither creates a client nor resets IsRedisMode.
std::shared_ptr<redis::Client> Redis;
std::shared_ptr<logging::Logger> Logger;
std::shared_ptr<cron::Scheduler> Cron;
std::shared_ptr<filter::Filter> Filter;
std::shared_ptr<utils::Generator> DefaultGenerator;

namespace {

// 2025-01-01 00:00:00 UTC.
constexpr std::chrono::seconds kGeneratorEpoch{1735689600};

}  // namespace

// Replaces shared objects and empties the registries, so a second run would leave earlier holders
// on the old objects.
void InitValues() {
  Config = kwilconfig::Config;
  ModelInfo.clear();
  GormDBS.clear();
  CacheEPS = std::make_shared<cache::Cache>();
  CacheManager = std::make_shared<cache::Cache>();
  ProcessFlag = uid::New();
  I18n = std::make_shared<i18n::Manager>();
  FuncMap.clear();
  CmdCache.clear();
  // Must precede the cron error handler, which copies this pointer and would otherwise capture
  // null.
  Logger = std::make_shared<logging::Logger>();
  Logger->SetFlags(logging::kDefaultFlags);
  Cron = std::make_shared<cron::Scheduler>();
  // A job that throws gets an error line; the scheduler goes on.
  Cron->SetErrorHandler([logger = Logger](const std::string& what) { logger->Error({"cron job failed:", what}); });
  // A null Config counts as ID 0.
  const uint32_t online = Config ? Config->GameOnlineID : 0;
  // Keeps only the low 8 bits: 261 (0x105) gives node 5, so IDs 256 apart share a node.
  DefaultGenerator = utils::NewGen(std::chrono::system_clock::time_point(kGeneratorEpoch), static_cast<uint8_t>(online & 0xFF));
}

}  // namespace kwil
