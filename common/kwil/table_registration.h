// One table registration: a table record type, held as data, and its start-up step.
//
// A module lists its registrations in order as RegistrationOf<Record>() entries. The entry's
// step calls CreateTable with a fresh record of that type and drops the result (a failing
// table is left as it got; the registrations go on). The table name and field table are the
// record's own, asked of a fresh record, so a list can be checked without a database. Entries
// are constant; safe to read from any thread. The step itself runs on the start-up thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "common/kwil/persistence.h"
#include "platform/orm/fields.h"
#include "platform/startup/startup.h"

namespace kwil {

struct TableRegistration {
  std::string (*table)();          // TableName of a fresh record
  const orm::Fields& (*fields)();  // the record's field table
  void (*run)();                   // the start-up step: CreateTable(Record{}), result dropped
  std::string (*group)();          // GroupName of a fresh record
  // A fresh record, for reading and writing its fields through the field table.
  std::shared_ptr<void> (*make)();
};

template <TableRecord R>
constexpr TableRegistration RegistrationOf() {
  return {
      [] { return R{}.TableName(); },
      []() -> const orm::Fields& { return R::Fields(); },
      [] { (void)CreateTable(R{}); },
      [] { return R{}.GroupName(); },
      []() -> std::shared_ptr<void> { return std::make_shared<R>(); },
  };
}

// The start-up steps of `registrations`, in order, named `module` for diagnostics.
inline std::vector<startup::Step> StepsOf(const char* module, std::span<const TableRegistration> registrations) {
  std::vector<startup::Step> steps;
  for (const TableRegistration& r : registrations) steps.push_back({module, r.run});
  return steps;
}

}  // namespace kwil
