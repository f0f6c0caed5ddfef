#include "common/kwil/persistence.h"

#include "common/kwil/connections.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/settings.h"
#include "platform/base/process.h"
#include "platform/database/database.h"

namespace kwil {
namespace {

Migrator* g_migrator = nullptr;

}  // namespace

void RegisterMigrator(Migrator* migrator) { g_migrator = migrator; }

base::Result<std::shared_ptr<orm::DB>> InitDB(const std::string& group) {
  try {
    std::string name = group.empty() ? "default" : group;
    auto node = database::GetNode(name);
    if (!node.ok()) base::Fatal(node.error());
    auto db = kwildb::GetConn(*node);
    if (!db.ok()) base::Fatal(db.error());
    GormDBS[name] = *db;
    return *db;
  } catch (const base::FatalError& e) {
    base::Fatal(base::Error::Wrap("failed to connect database", e.error()));
  }
}

std::shared_ptr<orm::DB> getDBbyModel(const IModel& model) {
  std::string key = model.GroupName();
  if (auto it = GormDBS.find(key); it != GormDBS.end()) return it->second;
  auto db = InitDB(key);
  if (!db.ok()) base::Fatal(base::Error::New("failed to connect database"));
  GormDBS[key] = *db;
  return *db;
}

base::Error CreateTable(const IModel& model) {
  if (Config == nullptr || !Config->AutoMigrate) return {};
  std::shared_ptr<orm::DB> db = getDBbyModel(model);
  if (g_migrator == nullptr) return {};
  return g_migrator->Migrate(*db, model);
}

}  // namespace kwil
