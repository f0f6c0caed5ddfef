// A process set up for CreateTable: settings, a configuration file, the driver registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "common/kwil/connections.h"
#include "common/kwil/persistence.h"
#include "common/kwil/settings.h"
#include "platform/base/process.h"
#include "platform/database/database.h"
#include "tests/support/subprocess.h"

namespace persistencetest {

// Records every table it is handed.
class RecordingMigrator : public kwil::Migrator {
 public:
  base::Error Migrate(orm::DB& db, const kwil::IModel& model, const orm::Fields&) override {
    handles.push_back(&db);
    tables.push_back(model.TableName());
    return {};
  }
  // Borrowed pointers, in step with tables: entry i of both lists comes from the same Migrate
  // call.
  std::vector<orm::DB*> handles;
  std::vector<std::string> tables;
};

// Takes its group and table names at run time. It has no field table of its own, so it is
// registered through the CreateTable overload that is passed Model's fields.
struct NamedModel : kwil::Model {
  NamedModel(std::string group, std::string table) : group_(std::move(group)), table_(std::move(table)) {}
  std::string GroupName() const override { return group_; }
  std::string TableName() const override { return table_; }
  std::string group_, table_;
};

// Test bodies call Setup themselves, because the configuration differs from test to test.
class PersistenceTest : public ::testing::Test {
 protected:
  // A configuration file holding `yaml`, and AutoMigrate as given.
  void Setup(const std::string& yaml, bool autoMigrate) {
    // The file must be in place and named before the resets, so that the next configuration read
    // finds it. setenv copies the path.
    setenv("KWIL_CONFIG_FILE", dir_.Write("config.yaml", yaml).c_str(), 1);
    conf::TEST_Reset();
    database::TEST_Reset();
    // Handles are kept per group in this global map; one left by an earlier test would be reused
    // instead of opened anew.
    kwil::GormDBS.clear();
    auto cfg = std::make_shared<kwilconfig::sConfig>();
    cfg->AutoMigrate = autoMigrate;
    kwil::Config = cfg;
    kwildb::Init();
    pgsql::Init();
    kwil::TEST_SetMigrator(&migrator_);
  }
  void TearDown() override {
    // migrator_ dies with the fixture, so the global pointer to it has to go first. gtest runs
    // TearDown even after a skipped SetUp, when Setup was never called.
    kwil::TEST_SetMigrator(nullptr);
    kwil::FinishMigrations();
    unsetenv("KWIL_CONFIG_FILE");
    conf::TEST_Reset();
    database::TEST_Reset();
  }

  // The fatal error CreateTable raises, or none.
  base::Error FatalOf(const kwil::IModel& model) {
    // Only a thrown FatalError is returned. An ordinary returned error fails the test here and
    // still yields an empty result.
    try {
      base::Error err = kwil::CreateTable(model, kwil::Model::Fields());
      EXPECT_FALSE(err) << err.Message();
    } catch (const base::FatalError& e) {
      return e.error();
    }
    return {};
  }

  testsupport::TempDir dir_;
  RecordingMigrator migrator_;
};

}  // namespace persistencetest
