// The persistence core: one ORM handle per database group, and table creation.
//
// CreateTable is called by each table's start-up registration. With AutoMigrate of
// kwil::Config off it does nothing (no configuration read, no connection). Otherwise it opens
// the record's group once (InitDB: node from the configuration, driver from kwildb), caches
// the handle in kwil::GormDBS and hands the record to the registered Migrator.
//
// A group that cannot be opened ends start-up: the fatal error "failed to connect database",
// whose cause (free of passwords) is the failure, so the fatal report tells what to fix.
//
// Thread-safety: start-up thread only (GormDBS has no lock). Handles may be shared afterwards.
#pragma once

#include <memory>
#include <string>

#include "common/kwil/model.h"
#include "platform/base/result.h"

namespace orm {
class DB;
}

namespace kwil {

// Creates or brings up to date the table of one record on an open handle. Implemented by the
// migrator; registered during start-up, before the tables register.
class Migrator {
 public:
  virtual ~Migrator() = default;
  // Returns the first failing statement's error, or none.
  virtual base::Error Migrate(orm::DB& db, const IModel& model) = 0;
};

// Makes `migrator` the one CreateTable uses (null: none; CreateTable then only connects).
// The migrator must live as long as the process.
void RegisterMigrator(Migrator* migrator);

// Opens the handle of database `group` ("" means "default") and stores it in GormDBS under
// that name. Every failure raises base::Fatal("failed to connect database", cause kept); the
// returned error is always empty.
base::Result<std::shared_ptr<orm::DB>> InitDB(const std::string& group);

// The handle of `model`'s group: from GormDBS, else opened by InitDB and stored under the
// group name as given (so "" and "default" both hold it).
std::shared_ptr<orm::DB> getDBbyModel(const IModel& model);

// With AutoMigrate on: the group's handle, then the migrator's error, if any. With it off:
// nothing happens and no error. Requires kwil::Config.
base::Error CreateTable(const IModel& model);

}  // namespace kwil
