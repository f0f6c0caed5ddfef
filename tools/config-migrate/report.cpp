/*
 * Turns the outcomes of a migration or a plan into text as they arrive. Begin states the search
 * path and keeps the creation schema, which Plan later compares against, so in a plan it has to
 * come before the first Table. Table files each outcome in tables_ and writes it at once, handing
 * a plan's statements to Plan. Finish, anyFailed and anyChange read only tables_, so they see one
 * state per table, not one per registration.
 */
#include "tools/config-migrate/report.h"

#include <algorithm>

namespace configmigrate {
namespace {

using State = orm::TableOutcome::State;

// Which of two registrations of one table tells what was done to it.
int Weight(State s) {
  switch (s) {
    case State::kSkipped: return 0;
    case State::kUnchanged: return 1;
    case State::kUpdated: return 2;
    case State::kCreated: return 3;
    case State::kFailed: return 4;
  }
  return 0;
}

}  // namespace

void Report::Begin(const orm::Catalog& catalog) {
  creationSchema_ = catalog.creationSchema;
  std::string path;
  for (const std::string& s : catalog.searchPath) path += (path.empty() ? "" : ", ") + s;
  const std::string line = "tables as the search path (" + path + ") finds them; " +
                           (catalog.creationSchema.empty() ? "no schema for new tables"
                                                           : "new tables go to schema " + catalog.creationSchema);
  // In a plan the standard output is a psql script, so the line has to be an SQL comment there.
  if (plan_) {
    std::fprintf(out_, "-- %s\n\n", line.c_str());
  } else {
    std::fprintf(err_, "config-migrate: %s\n", line.c_str());
  }
}

void Report::Table(const std::string& table, const orm::TableOutcome& o) {
  // emplace leaves an existing entry alone, so a repeat replaces it only when it weighs more:
  // unchanged (1) then updated (2) ends as updated, and the reverse order gives the same.
  auto [it, fresh] = tables_.emplace(table, o.state);
  if (!fresh && Weight(o.state) > Weight(it->second)) it->second = o.state;
  // Checked before the return below, so a skipped table can set the flag too.
  if (o.error.Is(orm::ErrInterrupted())) interrupted_ = true;
  // The table is already in tables_, so Finish still counts it as not reached.
  if (o.state == State::kSkipped) return;
  if (o.state == State::kFailed) {
    // A plan sends failures to the error stream to keep them out of the SQL script.
    std::fprintf(plan_ ? err_ : out_, "%s failed: %s\n", table.c_str(), o.error.Message().c_str());
  } else if (plan_) {
    Plan(table, o);
  } else {
    for (const std::string& w : o.warnings) std::fprintf(err_, "warning: %s: %s\n", table.c_str(), w.c_str());
    if (o.state == State::kCreated) {
      std::fprintf(out_, "%s created\n", table.c_str());
    } else if (o.state == State::kUnchanged) {
      std::fprintf(out_, "%s unchanged\n", table.c_str());
    } else {
      std::fprintf(out_, "%s updated (%zu statement%s)\n", table.c_str(), o.statements.size(),
                   o.statements.size() == 1 ? "" : "s");
    }
  }
  std::fflush(out_);
}

void Report::Plan(const std::string& table, const orm::TableOutcome& o) {
  if (o.statements.empty() && o.warnings.empty()) return;
  // Without statements only warnings can have led here, so the header says unchanged whatever the
  // state.
  const char* what = o.statements.empty() ? "unchanged" : o.state == State::kCreated ? "create" : "update";
  const std::string where = o.schema.empty() || o.schema == creationSchema_ ? "" : ", in schema " + o.schema;
  std::fprintf(out_, "-- %s: %s%s\n", table.c_str(), what, where.c_str());
  for (const std::string& w : o.warnings) std::fprintf(out_, "-- warning: %s\n", w.c_str());
  if (!o.statements.empty()) {
    std::fprintf(out_, "BEGIN;\n");
    for (const orm::Statement& s : o.statements) {
      if (!s.drops.empty()) std::fprintf(out_, "-- drops: %s\n", s.drops.c_str());
      if (!s.note.empty()) std::fprintf(out_, "-- note: %s\n", s.note.c_str());
      if (!s.willFail.empty()) std::fprintf(out_, "-- %s\n", s.willFail.c_str());
      std::fprintf(out_, "%s;\n", s.sql.c_str());
    }
    std::fprintf(out_, "COMMIT;\n");
  }
  std::fprintf(out_, "\n");
}

bool Report::anyFailed() const {
  // Failed weighs most, so one failed registration marks its table whatever the others did.
  return std::any_of(tables_.begin(), tables_.end(), [](const auto& t) { return t.second == State::kFailed; });
}

bool Report::anyChange() const {
  return std::any_of(tables_.begin(), tables_.end(),
                     [](const auto& t) { return t.second == State::kCreated || t.second == State::kUpdated; });
}

void Report::Finish() {
  // Each table lands in exactly one slot, so the five counts add up to tables_.size().
  size_t count[5] = {};
  for (const auto& [table, state] : tables_) ++count[Weight(state)];
  const size_t created = count[Weight(State::kCreated)], updated = count[Weight(State::kUpdated)];
  const size_t unchanged = count[Weight(State::kUnchanged)], failed = count[Weight(State::kFailed)];
  const size_t skipped = count[Weight(State::kSkipped)];
  std::string notReached = skipped > 0 ? ", " + std::to_string(skipped) + " not reached" : "";
  if (plan_) {
    if (!anyChange()) std::fprintf(out_, "-- no changes\n");
    std::fprintf(out_, "-- %zu tables: %zu to create, %zu to update, %zu unchanged, %zu failed%s\n", tables_.size(),
                 created, updated, unchanged, failed, notReached.c_str());
  } else {
    std::fprintf(out_, "%zu tables: %zu created, %zu updated, %zu unchanged, %zu failed%s\n", tables_.size(), created,
                 updated, unchanged, failed, notReached.c_str());
  }
  std::fflush(out_);
}

}  // namespace configmigrate
