#include "common/kwil/persistence.h"

#include <chrono>
#include <map>

#include "common/kwil/connections.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/settings.h"
#include "platform/base/process.h"
#include "platform/database/database.h"
#include "platform/orm/schema.h"

namespace kwil {
namespace {

Migrator* g_testMigrator = nullptr;
MigrationOptions g_options;

// The migration run of each handle ("" and "default" share one), or why it could not open:
// a run that cannot open (the lock never came, the catalog could not be read) fails the
// group's later tables at once rather than making each of them wait again.
struct GroupRun {
  std::unique_ptr<orm::MigrationRun> run;
  base::Error openError;
};
std::map<const orm::DB*, GroupRun> g_runs;

orm::TableOutcome Failed(base::Error error) {
  orm::TableOutcome out;
  out.state = orm::TableOutcome::State::kFailed;
  out.error = std::move(error);
  return out;
}

orm::TableOutcome MigrateTable(const std::shared_ptr<orm::DB>& db, const std::string& table,
                               const orm::Fields& fields) {
  auto schema = orm::BuildSchema(fields, table, std::chrono::system_clock::now());
  if (!schema.ok()) return Failed(schema.error());
  GroupRun& group = g_runs[db.get()];
  if (group.openError) return Failed(group.openError);
  if (!group.run) {
    orm::MigrationRun::Options options;
    options.planOnly = g_options.planOnly;
    auto opened = orm::MigrationRun::Open(db, options);
    if (!opened.ok()) {
      group.openError = opened.error();
      return Failed(group.openError);
    }
    group.run = std::move(*opened);
  }
  return group.run->Migrate(*schema);
}

}  // namespace

void SetMigrationOptions(MigrationOptions options) { g_options = std::move(options); }

void TEST_SetMigrator(Migrator* migrator) { g_testMigrator = migrator; }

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

base::Error CreateTable(const IModel& model, const orm::Fields& fields) {
  const bool autoMigrate = Config != nullptr && Config->AutoMigrate;
  if (!autoMigrate && !g_options.force) return {};
  std::shared_ptr<orm::DB> db = getDBbyModel(model);
  if (g_testMigrator != nullptr) return g_testMigrator->Migrate(*db, model, fields);
  const std::string table = model.TableName();
  orm::TableOutcome outcome = MigrateTable(db, table, fields);
  if (g_options.report) g_options.report(table, outcome);
  return outcome.error;
}

void FinishMigrations() { g_runs.clear(); }

}  // namespace kwil
