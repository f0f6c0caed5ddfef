// The two tables of releases, created by config-migrate like the configuration's tables (they
// are not configuration themselves: config-data neither exports nor imports them).
//
// config_release: one row per release, an apply that changed something. Its id is the release
// number: from a sequence, so numbers increase and are never given twice, though a failed apply
// may leave a gap. createTime (= updateTime) is the time of the apply; author and note say who
// and why; inserted, updated and deleted count the rows of all tables; tables holds, per
// table the release changed, its counts and what the table held right after the release:
//   {"config_shop": {"inserted": 1, "updated": 2, "deleted": 0, "rows": 40, "checksum": "-81234"}}
// (rows and checksum as ReadTableState gives them, release.h).
//
// config_release_row: one row per changed row of a release: the release, the table, the row's
// id, what happened ("insert", "update", "delete"), and the row's JSON before and after
// (RowJSONExpression, release.h): before is null for an insert, after for a delete. A row
// changes at most once per release: release, table and id are the primary key. An import of a
// million rows writes a million of these, so they carry nothing more (no base columns).
//
// Records are plain values; not thread-safe. The registrations are constant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/kwil/model.h"
#include "common/kwil/table_registration.h"
#include "platform/startup/startup.h"

namespace configdata {

struct ReleaseRecord : kwil::Model {
  std::string Author;  // who applied it (at most 128 characters)
  std::string Note;    // why (at most 4096 characters)
  int64_t Inserted = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  std::string Tables;  // jsonb: per table, its counts and its state after the release

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_release"; }

  static const orm::FieldsOf<ReleaseRecord>& Fields();
};

struct ReleaseRowRecord : kwil::IModel {
  int64_t ReleaseID = 0;             // config_release.id
  std::string Table;                 // the changed row's table
  int64_t RowID = 0;                 // the changed row's id
  std::string Op;                    // "insert", "update" or "delete"
  std::optional<std::string> Before; // json: the row before; null for an insert
  std::optional<std::string> After;  // json: the row after; null for a delete

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_release_row"; }

  static const orm::FieldsOf<ReleaseRowRecord>& Fields();
};

inline constexpr const char* kReleaseTable = "config_release";
inline constexpr const char* kReleaseRowTable = "config_release_row";

// The two tables' registrations, in order (config_release first).
std::span<const kwil::TableRegistration> ReleaseRegistrations();
// The same as start-up steps, for config-migrate.
std::span<const startup::Step> ReleaseTableRegistrations();

}  // namespace configdata
