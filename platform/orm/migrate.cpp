#include "platform/orm/migrate.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace orm {
namespace {

// The session advisory lock that serialises migration runs on one database ("kwil.mig").
constexpr int64_t kMigrationLock = 0x6B77696C2E6D6967;
constexpr auto kLockPoll = std::chrono::milliseconds(50);

bool SameNumber(const std::string& a, const std::string& b) {
  char* ea = nullptr;
  char* eb = nullptr;
  double x = std::strtod(a.c_str(), &ea);
  double y = std::strtod(b.c_str(), &eb);
  return *ea == '\0' && *eb == '\0' && x == y;
}

bool SameJson(const std::string& a, const std::string& b) {
  auto x = nlohmann::json::parse(a, nullptr, false);
  auto y = nlohmann::json::parse(b, nullptr, false);
  if (x.is_discarded() || y.is_discarded()) return a == b;
  return x == y;
}

bool SameTime(const std::string& a, const std::string& b) {
  auto x = ParseDateTime(a, TimePoint{}, false);
  auto y = ParseDateTime(b, TimePoint{}, false);
  return x.ok() && y.ok() ? *x == *y : a == b;
}

bool SameDefault(const Column& want, const std::optional<StoredDefault>& have) {
  if (!want.defaultSQL) return !have;
  if (!have || !have->constant) return false;
  const std::string& v = want.defaultForm.value;
  switch (want.defaultForm.kind) {
    case DefaultForm::Kind::kNumber: return SameNumber(v, have->text);
    case DefaultForm::Kind::kJson: return SameJson(v, have->text);
    case DefaultForm::Kind::kTime: return SameTime(v, have->text);
    default: return v == have->text;
  }
}

std::string Alter(const std::string& table, const std::string& action) {
  return "ALTER TABLE " + QuoteIdent(table) + " " + action;
}

std::string AlterColumn(const std::string& table, const Column& c, const std::string& action) {
  return Alter(table, "ALTER COLUMN " + QuoteIdent(c.name) + " " + action);
}

std::string KeyList(const std::vector<std::string>& columns) {
  std::string out = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdent(columns[i]);
  }
  return out + ")";
}

// The name PostgreSQL gives a column's own UNIQUE constraint.
std::string UniqueConstraintName(const std::string& table, const std::string& column) {
  return table + "_" + column + "_key";
}

bool HasSingleUnique(const std::vector<const CatalogIndex*>& indexes, const std::string& column) {
  for (const CatalogIndex* ix : indexes) {
    if (ix->constraint == 'u' && ix->columns.size() == 1 && ix->columns[0] == column) return true;
  }
  return false;
}

CatalogColumn CatalogForm(const Column& c) {
  CatalogColumn out;
  out.name = c.name;
  out.type = CanonicalType(c.type);
  out.notNull = c.notNull || c.primaryKey;
  if (c.autoIncrement) {
    out.defaultValue = StoredDefault{false, "nextval"};
  } else if (c.defaultSQL) {
    out.defaultValue = StoredDefault{true, c.defaultForm.value};
  }
  out.comment = c.comment;
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Plan(const TableSchema& want, const Catalog& catalog) {
  const std::string& table = want.table;
  auto usedElsewhere = [&](const Index& ix) -> base::Error {
    auto it = catalog.indexes.find(ix.name);
    if (it != catalog.indexes.end() && it->second.table == table) return {};
    if (it != catalog.indexes.end() || catalog.relations.count(ix.name) > 0) {
      return base::Errorf("table %s: index name %q is already used by another relation", table, ix.name);
    }
    return {};
  };

  const CatalogTable* have = catalog.FindTable(table);
  if (have == nullptr) {
    if (catalog.relations.count(table) > 0) {
      return base::Errorf("table %s: a relation of that name exists and is not a table", table);
    }
    for (const Index& ix : want.indexes) {
      if (base::Error err = usedElsewhere(ix)) return err;
    }
    return CreateStatements(want);
  }

  std::vector<std::string> out;
  for (const Column& c : want.columns) {
    const CatalogColumn* hc = have->Find(c.name);
    if (hc == nullptr) {
      out.push_back(Alter(table, "ADD COLUMN " + ColumnDefinition(c)));
      if (c.comment) out.push_back(CommentStatement(table, c));
      continue;
    }
    if (c.primaryKey) continue;
    const bool typeDiffers = CanonicalType(c.type) != hc->type;
    if (typeDiffers) {
      if (hc->defaultValue) out.push_back(AlterColumn(table, c, "DROP DEFAULT"));
      out.push_back(AlterColumn(table, c, "TYPE " + c.type + " USING " + QuoteIdent(c.name) + "::" + c.type));
    }
    if (c.notNull != hc->notNull) out.push_back(AlterColumn(table, c, c.notNull ? "SET NOT NULL" : "DROP NOT NULL"));
    const bool defaultDiffers = typeDiffers ? c.defaultSQL.has_value() : !SameDefault(c, hc->defaultValue);
    if (defaultDiffers) {
      out.push_back(AlterColumn(table, c, c.defaultSQL ? "SET DEFAULT " + *c.defaultSQL : "DROP DEFAULT"));
    }
    if (c.comment != hc->comment) {
      out.push_back(c.comment ? CommentStatement(table, c)
                              : "COMMENT ON COLUMN " + QuoteIdent(table) + "." + QuoteIdent(c.name) + " IS NULL");
    }
  }

  std::vector<const CatalogIndex*> indexes = catalog.IndexesOf(table);
  const bool hasKey = std::any_of(indexes.begin(), indexes.end(), [](const CatalogIndex* ix) { return ix->primary; });
  if (!hasKey && !want.primaryKey.empty()) out.push_back(Alter(table, "ADD PRIMARY KEY " + KeyList(want.primaryKey)));
  for (const CatalogIndex* ix : indexes) {
    if (ix->constraint != 'u' || ix->columns.size() != 1 || !ix->columns[0]) continue;
    const Column* c = want.Find(*ix->columns[0]);
    if (c != nullptr && !c->unique) out.push_back(Alter(table, "DROP CONSTRAINT " + QuoteIdent(ix->constraintName)));
  }
  for (const Column& c : want.columns) {
    if (c.unique && have->Find(c.name) != nullptr && !HasSingleUnique(indexes, c.name)) {
      out.push_back(Alter(table, "ADD CONSTRAINT " + QuoteIdent(UniqueConstraintName(table, c.name)) +
                                     " UNIQUE (" + QuoteIdent(c.name) + ")"));
    }
  }
  for (const Index& ix : want.indexes) {
    if (catalog.indexes.count(ix.name) > 0 && catalog.indexes.at(ix.name).table == table) continue;
    if (base::Error err = usedElsewhere(ix)) return err;
    out.push_back(CreateIndexStatement(table, ix));
  }
  return out;
}

void ApplyToCatalog(const TableSchema& want, Catalog* catalog) {
  const std::string& table = want.table;
  CatalogTable& t = catalog->tables[table];
  t.name = table;
  catalog->relations[table] = 'r';
  for (const Column& c : want.columns) {
    CatalogColumn* existing = nullptr;
    for (CatalogColumn& hc : t.columns) {
      if (hc.name == c.name) existing = &hc;
    }
    if (existing == nullptr) {
      t.columns.push_back(CatalogForm(c));
    } else if (!c.primaryKey) {
      *existing = CatalogForm(c);
    }
  }
  std::vector<const CatalogIndex*> indexes = catalog->IndexesOf(table);
  const bool hasKey = std::any_of(indexes.begin(), indexes.end(), [](const CatalogIndex* ix) { return ix->primary; });
  if (!hasKey && !want.primaryKey.empty()) {
    CatalogIndex pk{table + "_pkey", table, true, true, 'p', table + "_pkey", {}};
    for (const std::string& k : want.primaryKey) pk.columns.push_back(k);
    catalog->indexes[pk.name] = pk;
  }
  for (auto it = catalog->indexes.begin(); it != catalog->indexes.end();) {
    const CatalogIndex& ix = it->second;
    const Column* c = ix.table == table && ix.constraint == 'u' && ix.columns.size() == 1 && ix.columns[0]
                          ? want.Find(*ix.columns[0])
                          : nullptr;
    if (c != nullptr && !c->unique) {
      catalog->relations.erase(it->first);
      it = catalog->indexes.erase(it);
    } else {
      ++it;
    }
  }
  for (const Column& c : want.columns) {
    if (c.unique && !HasSingleUnique(catalog->IndexesOf(table), c.name)) {
      std::string name = UniqueConstraintName(table, c.name);
      catalog->indexes[name] = CatalogIndex{name, table, true, false, 'u', name, {c.name}};
      catalog->relations[name] = 'i';
    }
  }
  for (const Index& ix : want.indexes) {
    if (catalog->indexes.count(ix.name) > 0) continue;
    CatalogIndex out{ix.name, table, ix.unique, false, 0, "", {}};
    for (const std::string& col : ix.columns) out.columns.push_back(col);
    catalog->indexes[ix.name] = out;
    catalog->relations[ix.name] = 'i';
  }
}

base::Result<std::unique_ptr<MigrationRun>> MigrationRun::Open(std::shared_ptr<DB> db, Options options) {
  std::unique_ptr<MigrationRun> run(new MigrationRun(std::move(db), options));
  if (!options.planOnly) {
    const Params key{std::to_string(kMigrationLock)};
    const Query tryLock{"SELECT pg_try_advisory_lock($1::bigint)", "migration lock"};
    auto deadline = std::chrono::steady_clock::now() + options.lockWait;
    while (true) {
      auto rows = run->db_->Rows(tryLock, key);
      if (!rows.ok()) return base::Errorf("take the migration lock: %w", rows.error());
      if (!rows->empty() && !rows->front().empty() && rows->front()[0] == std::optional<std::string>("t")) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Errorf("another migration of this database still runs after %v", options.lockWait);
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    run->locked_ = true;
    run->lockSession_ = run->db_->SessionPID();
  }
  auto catalog = ReadCatalog(*run->db_);
  if (!catalog.ok()) return catalog.error();  // the destructor releases the lock
  run->catalog_ = std::move(*catalog);
  return run;
}

MigrationRun::~MigrationRun() { Close(); }

void MigrationRun::Close() {
  if (!locked_) return;
  locked_ = false;
  if (lost_) return;  // the lock went with its session; another session must not ask
  (void)db_->Rows({"SELECT pg_advisory_unlock($1::bigint)", "migration unlock"}, {std::to_string(kMigrationLock)});
}

base::Error MigrationRun::Lost(base::Error cause) {
  if (!lost_) {
    const char* what = "lost the database session that held the migration lock (the server restarted or ended it); "
                       "the run stops here";
    lost_ = cause ? base::Errorf("%s: %w", what, cause) : base::Error::New(what);
  }
  return lost_;
}

TableOutcome MigrationRun::Migrate(const TableSchema& want) {
  TableOutcome out;
  if (locked_ && (lost_ || db_->SessionPID() != lockSession_)) {
    out.state = TableOutcome::State::kFailed;
    out.error = Lost({});
    return out;
  }
  auto plan = Plan(want, catalog_);
  if (!plan.ok()) {
    out.state = TableOutcome::State::kFailed;
    out.error = plan.error();
    return out;
  }
  out.statements = std::move(*plan);
  if (out.statements.empty()) return out;
  const bool creating = catalog_.FindTable(want.table) == nullptr;
  if (!options_.planOnly) {
    const std::string name = "migrate " + want.table;
    const std::string lockTimeout =
        "SET LOCAL lock_timeout = " + std::to_string(options_.tableLockTimeout.count());
    base::Error err = db_->Transact([&](Tx& tx) -> base::Error {
      // The client library reopens a broken connection at BEGIN: a session without the lock.
      if (locked_ && tx.SessionPID() != lockSession_) return Lost({});
      if (base::Error e = tx.Exec({lockTimeout, "migration lock timeout"})) return e;
      for (const std::string& sql : out.statements) {
        if (base::Error e = tx.Exec({sql, name})) return e;
      }
      return {};
    });
    if (err && locked_ && !lost_ && db_->SessionPID() != lockSession_) err = Lost(err);
    if (err) {
      out.state = TableOutcome::State::kFailed;
      out.error = err;
      return out;
    }
  }
  ApplyToCatalog(want, &catalog_);
  out.state = creating ? TableOutcome::State::kCreated : TableOutcome::State::kUpdated;
  return out;
}

}  // namespace orm
