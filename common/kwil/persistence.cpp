#include "common/kwil/persistence.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "common/kwil/connections.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/services.h"
#include "common/kwil/settings.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/database/database.h"
#include "platform/orm/schema.h"

namespace kwil {
namespace {

Migrator* g_testMigrator = nullptr;
MigrationOptions g_options;

// Set once by InterruptMigrations; the handles of the runs it cancels statements on.
std::atomic<bool> g_interrupted{false};
std::mutex g_cancelMu;
std::vector<std::weak_ptr<orm::DB>> g_cancelable;

// The migration run of each handle ("" and "default" share one), or why it could not open:
// a run that cannot open (the lock never came, the catalog could not be read) fails the
// group's later tables at once rather than making each of them wait again.
struct GroupRun {
  std::unique_ptr<orm::MigrationRun> run;
  base::Error openError;
  std::string firstTable;  // the table whose outcome carries openError in full
};
std::map<const orm::DB*, GroupRun> g_runs;

orm::TableOutcome Failed(base::Error error) {
  orm::TableOutcome out;
  out.state = error.Is(orm::ErrInterrupted()) ? orm::TableOutcome::State::kSkipped : orm::TableOutcome::State::kFailed;
  out.error = std::move(error);
  return out;
}

// A log line of the migration, through the framework's logger once it exists.
void Log(logging::Level level, const std::string& text, base::SourceLocation at = base::SourceLocation::current()) {
  if (Logger) {
    Logger->Log(level, {text}, at);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

orm::TableOutcome MigrateTable(const std::shared_ptr<orm::DB>& db, const std::string& table,
                               const orm::Fields& fields) {
  auto schema = orm::BuildSchema(fields, table, std::chrono::system_clock::now());
  if (!schema.ok()) return Failed(schema.error());
  GroupRun& group = g_runs[db.get()];
  if (group.openError) {
    if (group.openError.Is(orm::ErrInterrupted())) return Failed(group.openError);
    return Failed(base::Error::Wrap("not migrated: the migration run of this database could not begin (see table " +
                                        group.firstTable + ")",
                                    group.openError));
  }
  if (!group.run) {
    orm::MigrationRun::Options options = g_options.run;
    if (options.interrupt == nullptr) options.interrupt = &g_interrupted;
    if (!options.onWait) options.onWait = [](const std::string& message) { Log(logging::Level::kWarning, message); };
    {
      std::lock_guard lock(g_cancelMu);
      g_cancelable.push_back(db);
    }
    auto opened = orm::MigrationRun::Open(db, options);
    if (!opened.ok()) {
      group.openError = opened.error();
      group.firstTable = table;
      return Failed(group.openError);
    }
    group.run = std::move(*opened);
  }
  return group.run->Migrate(*schema);
}

void LogOutcome(const std::string& table, const orm::TableOutcome& outcome) {
  for (const std::string& w : outcome.warnings) Log(logging::Level::kWarning, "migrate table " + table + ": " + w);
  if (outcome.state == orm::TableOutcome::State::kFailed) {
    Log(logging::Level::kError, "migrate table " + table + " failed: " + outcome.error.Message());
  }
}

// The client's "no password supplied" names no setting: the operator is told where a password
// is read from.
base::Error WithPasswordSources(base::Error err, const std::string& group) {
  if (err.Message().find("no password supplied") == std::string::npos) return err;
  return base::Errorf("%w (%s)", err, database::PasswordSources(group));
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
    if (!db.ok()) base::Fatal(WithPasswordSources(db.error(), name));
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
  if (g_options.report) {
    g_options.report(table, outcome);
  } else {
    LogOutcome(table, outcome);
  }
  return outcome.error;
}

void FinishMigrations() {
  g_runs.clear();
  std::lock_guard lock(g_cancelMu);
  g_cancelable.clear();
}

void InterruptMigrations() {
  g_interrupted.store(true);
  std::lock_guard lock(g_cancelMu);
  for (const auto& weak : g_cancelable) {
    if (auto db = weak.lock()) db->Cancel();
  }
}

}  // namespace kwil
