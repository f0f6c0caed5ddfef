// A throwaway database on the test server (KWIL_TEST_PG_DSN), created empty and dropped again,
// so that tests which create tables neither see nor leave anything behind.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/orm/db.h"

namespace testsupport {

class ScratchDatabase {
 public:
  // Creates a fresh database; nothing when the test server is not running. `options` follow
  // CREATE DATABASE NAME (ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0).
  static std::optional<ScratchDatabase> Create(const std::string& options = "");
  ~ScratchDatabase();
  ScratchDatabase(ScratchDatabase&&) noexcept;
  ScratchDatabase& operator=(ScratchDatabase&&) noexcept;

  const std::string& name() const { return name_; }
  // The test server's connection fields with dbname set to this database.
  const std::map<std::string, std::string>& fields() const { return fields_; }
  // A libpq connection string for this database.
  std::string ConnInfo() const;
  // A new connection to this database (fails the calling test on error: check for null).
  std::shared_ptr<orm::DB> Connect() const;
  // A YAML configuration whose group "default" is this database, for the tools.
  std::string ConfigYaml() const;

 private:
  ScratchDatabase() = default;
  std::string name_;
  std::map<std::string, std::string> fields_;
  std::map<std::string, std::string> admin_;
};

}  // namespace testsupport
