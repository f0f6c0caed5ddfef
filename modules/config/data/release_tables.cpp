/*
 * Describes the columns of the release tables and lists both tables for registration. Each column
 * list is built at its first use and then shared by later callers. One constant array feeds both
 * the plain registrations and the start-up steps, so the two cannot drift apart.
 */
#include "modules/config/data/release_tables.h"

#include <vector>

namespace configdata {

const orm::FieldsOf<ReleaseRecord>& ReleaseRecord::Fields() {
  using R = ReleaseRecord;
  // The sizes 128 and 4096 equal the bounds CheckReleaseInfo puts on author and note, so change
  // them together.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(Author, "author", "size:128;not null;comment:who applied the release"),
      ORM_FIELD(Note, "note", "size:4096;not null;comment:why"),
      ORM_FIELD(Inserted, "inserted", "not null;default:0;comment:rows inserted"),
      ORM_FIELD(Updated, "updated", "not null;default:0;comment:rows updated"),
      ORM_FIELD(Deleted, "deleted", "not null;default:0;comment:rows deleted"),
      ORM_FIELD(Tables, "tables", "type:jsonb;not null;comment:per table the rows inserted, updated and deleted, and its rows and checksum after the release"),
  };
  return kFields;
}

const orm::FieldsOf<ReleaseRowRecord>& ReleaseRowRecord::Fields() {
  using R = ReleaseRowRecord;
  // The key spans three columns: release 7 can hold id 5 of two tables, but not id 5 of one table
  // twice.
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(ReleaseID, "release_id", "primaryKey;comment:the release (config_release.id)"),
      ORM_FIELD(Table, "table_name", "column:table_name;primaryKey;size:64;comment:the changed row's table"),
      ORM_FIELD(RowID, "row_id", "primaryKey;comment:the changed row's id"),
      ORM_FIELD(Op, "op", "size:8;not null;comment:insert, update or delete"),
      ORM_FIELD(Before, "before", "type:json;comment:the row before (null for an insert)"),
      ORM_FIELD(After, "after", "type:json;comment:the row after (null for a delete)"),
  };
  return kFields;
}

namespace {

constexpr kwil::TableRegistration kRegistrations[] = {
    kwil::RegistrationOf<ReleaseRecord>(),     // config_release
    kwil::RegistrationOf<ReleaseRowRecord>(),  // config_release_row
};

}  // namespace

std::span<const kwil::TableRegistration> ReleaseRegistrations() { return kRegistrations; }

std::span<const startup::Step> ReleaseTableRegistrations() {
  // Static because the returned span only points into the vector, which must outlive the call.
  static const std::vector<startup::Step> kSteps = kwil::StepsOf("data", kRegistrations);
  return kSteps;
}

}  // namespace configdata
