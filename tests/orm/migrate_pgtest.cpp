/*
 * Runs orm::MigrationRun against a scratch PostgreSQL database and reads the results back from the
 * system catalogs. The tests prepare tables, roles or locks with plain SQL, build schemas from the
 * sample records for a fixed day, and check both the reported outcome and what the database then
 * holds. The fixture's db_ is a single handle, so a time zone or search path set on it stays in
 * force for later steps of a test; further connections play other programs. A run that is not
 * plan-only holds a migration lock, which goes with Close or with the end of its session.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <atomic>
#include <thread>

#include "platform/orm/ddl.h"
#include "platform/orm/migrate.h"
#include "tests/orm/records.h"
#include "tests/support/scratch_db.h"

namespace {

using orm::TableOutcome;
using State = orm::TableOutcome::State;

// 2026-12-16 10:30:00 in Asia/Shanghai.
orm::TimePoint Today() { return orm::TimePoint(std::chrono::seconds(1797388200)); }
// Shanghai keeps one offset all year, so 24 hours earlier is 10:30 on 2026-12-15, exactly one
// calendar day back.
orm::TimePoint Yesterday() { return Today() - std::chrono::hours(24); }

class MigratePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone has to be set before a schema is built, since the day and the midnight of time
    // defaults are taken from the process zone.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    scratch_ = testsupport::ScratchDatabase::Create();
    // Skipping here keeps the test body from running, so scratch_ and db_ are set in every test
    // that does run.
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    ASSERT_TRUE(db_);
    // Read defaults back in UTC whatever the server's zone is.
    ASSERT_FALSE(db_->Exec({"SET TIME ZONE 'UTC'"}));
  }

  // One migration run over `tables`, in order.
  std::vector<TableOutcome> Run(const std::vector<std::pair<const orm::Fields*, std::string>>& tables,
                                orm::TimePoint now = Today(), std::shared_ptr<orm::DB> db = nullptr) {
    // The run works on db_ unless a caller brings its own connection, as the concurrent test does
    // with one per thread.
    auto run = orm::MigrationRun::Open(db ? db : db_, {});
    EXPECT_TRUE(run.ok()) << run.error().Message();
    std::vector<TableOutcome> out;
    // A run that cannot be opened gives an empty list, which is why callers check the size before
    // they index it.
    if (!run.ok()) return out;
    for (const auto& [fields, table] : tables) {
      auto schema = orm::BuildSchema(*fields, table, now);
      EXPECT_TRUE(schema.ok()) << schema.error().Message();
      // One run handles the whole list, so a later table meets whatever the earlier ones left,
      // including a failure or the same table again.
      out.push_back((*run)->Migrate(*schema));
    }
    return out;
  }
  TableOutcome RunOne(const orm::Fields& fields, const std::string& table, orm::TimePoint now = Today()) {
    auto out = Run({{&fields, table}}, now);
    // An empty list becomes a failed outcome, so a caller can look at the state without indexing
    // into nothing.
    return out.empty() ? TableOutcome{State::kFailed, {}, {}, base::Error::New("no run")} : out[0];
  }

  // What a plan-only run on `db` (the fixture's by default) gives for one table.
  TableOutcome Planned(const orm::Fields& fields, const std::string& table, std::shared_ptr<orm::DB> db = nullptr) {
    // A plan-only run gives the same kind of outcome, with statements and a state, but sends none
    // of the changes. Tests use it for the notes and failure marks that the migrator predicts.
    auto plan = orm::MigrationRun::Open(db ? db : db_, {.planOnly = true});
    EXPECT_TRUE(plan.ok()) << plan.error().Message();
    if (!plan.ok()) return TableOutcome{State::kFailed, {}, {}, plan.error()};
    return (*plan)->Migrate(*orm::BuildSchema(fields, table, Today()));
  }
  // The non-empty `field` of each statement of `o`, in order.
  static std::vector<std::string> Each(const TableOutcome& o, std::string orm::Statement::*field) {
    std::vector<std::string> out;
    for (const orm::Statement& s : o.statements) {
      // The member pointer picks sql, note, willFail or any other text of the statement. Empty
      // ones are dropped, so an expected list of one entry also says that no other statement
      // carries such a text.
      if (!(s.*field).empty()) out.push_back(s.*field);
    }
    return out;
  }

  // A failed ASSERT in a helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on.
  void Exec(const std::string& sql) { ASSERT_FALSE(db_->Exec({sql})) << sql; }
  std::vector<std::string> Column0(const std::string& sql) {
    auto rows = db_->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql;
    std::vector<std::string> out;
    if (rows.ok()) {
      // A NULL column becomes the text "NULL", so expectations can be plain lists of strings.
      for (const auto& r : *rows) out.push_back(r[0].value_or("NULL"));
    }
    return out;
  }
  // One line per column: name, type, NOT NULL, default, comment.
  std::vector<std::string> Columns(const std::string& table) {
    // In SQL a text joined with NULL is NULL, so coalesce turns a missing default or comment into
    // nothing instead of wiping out the line. attnum > 0 leaves out the system columns, and
    // dropped columns stay in pg_attribute until they are filtered by attisdropped. The cast to
    // regclass finds the table along the session's search path.
    return Column0(
        "SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
        "CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END || "
        "coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') || "
        "coalesce(' -- ' || col_description(a.attrelid, a.attnum), '') "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = '" + table + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
  }
  std::vector<std::string> Indexes(const std::string& table) {
    // pg_indexes also lists the indexes behind primary keys and UNIQUE constraints, so these count
    // in every size and listing that the tests compare.
    return Column0("SELECT indexdef FROM pg_indexes WHERE tablename = '" + table + "' ORDER BY indexname");
  }

  // Members are destroyed in reverse order, so db_ lets go of its connection before the scratch
  // database is removed.
  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(MigratePgTest, FreshTableHoldsEveryKindAndARerunChangesNothing) {
  const auto& fields = ormtest::Everything::Fields();
  TableOutcome created = RunOne(fields, "t_everything");
  ASSERT_EQ(created.state, State::kCreated) << created.error.Message();
  // The run must report exactly the statements that the schema generator gives for a new table, in
  // the same order.
  EXPECT_EQ(orm::SqlOf(created.statements), orm::CreateStatements(*orm::BuildSchema(fields, "t_everything", Today())));
  // Defaults appear the way the server prints them, not the way they were sent. That is why -7
  // reads '-7'::integer, and why midnight of the 16th in Shanghai reads 2026-12-15 16:00:00+00:
  // the session is in UTC, 8 hours behind.
  EXPECT_EQ(Columns("t_everything"),
            (std::vector<std::string>{
                "id bigint NOT NULL DEFAULT nextval('t_everything_id_seq'::regclass)",
                "createTime timestamp with time zone NOT NULL -- 创建时间",
                "updateTime timestamp with time zone NOT NULL -- 更新时间",
                "deleted_at timestamp with time zone",
                "small smallint NOT NULL DEFAULT 0 -- '小'",
                "signed32 integer NOT NULL DEFAULT 16",
                "unsigned32 bigint",
                "as_int integer DEFAULT 0",
                "platform bigint DEFAULT '-7'::integer",
                "platform_as_int bigint NOT NULL DEFAULT 1",
                "scale numeric(6,2) DEFAULT 1 -- '缩放倍数'",
                "name character varying(100) DEFAULT ''::character varying -- 'it''s'",
                "free text DEFAULT 'quoted'::text -- '掉落物IDs",
                "maybe_text character varying(255)",
                "maybeNumber integer",
                "when timestamp with time zone NOT NULL -- bare comment",
                "expire timestamp with time zone DEFAULT '2026-12-15 16:00:00+00'::timestamp with time zone -- '到期时间'",
                "ints integer[]",
                "longs jsonb",
                "cloths character varying(255) DEFAULT ''::character varying",
                "color jsonb NOT NULL",
                "map_id bigint",
                "s_kill bigint",
            }));
  // Sorted by index name, so the primary key's comes last. In idx_pair the column order matters:
  // s_kill leads although map_id stands before it in the table.
  EXPECT_EQ(Indexes("t_everything"),
            (std::vector<std::string>{
                "CREATE INDEX idx_pair ON public.t_everything USING btree (s_kill, map_id)",
                "CREATE INDEX idx_t_everything_deleted_at ON public.t_everything USING btree (deleted_at)",
                "CREATE UNIQUE INDEX idx_t_everything_unsigned32 ON public.t_everything USING btree (unsigned32)",
                "CREATE UNIQUE INDEX t_everything_pkey ON public.t_everything USING btree (id)",
            }));

  // A later run, and a second registration within one run, find nothing to do.
  auto again = Run({{&fields, "t_everything"}, {&fields, "t_everything"}});
  // Both entries come from one run, so the second also shows that a table may be registered twice.
  ASSERT_EQ(again.size(), 2u);
  for (const TableOutcome& o : again) {
    EXPECT_EQ(o.state, State::kUnchanged) << (o.statements.empty() ? "" : o.statements[0].sql);
    // What follows << is evaluated only when the check fails, so warnings[0] is not read from an
    // empty list.
    EXPECT_TRUE(o.warnings.empty()) << o.warnings[0];
  }
}

TEST_F(MigratePgTest, DriftIsMendedAndNothingIsDropped) {
  // A table made by hand that differs in several ways at once: a default on mon_id, a UNIQUE
  // constraint on map_id where a plain index is wanted, a short varchar for remark, missing
  // comments and indexes, and a column that the record does not know.
  Exec("CREATE TABLE t_carrier (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
       "\"updateTime\" timestamptz NOT NULL, deleted_at timestamptz, mon_id integer NOT NULL DEFAULT 5, "
       "effect jsonb NOT NULL DEFAULT '[]', map_id integer NOT NULL CONSTRAINT t_carrier_map_id_key UNIQUE, "
       "remark varchar(10), extra text)");
  Exec("COMMENT ON COLUMN t_carrier.mon_id IS 'old'");
  // The row is there to show that the type change of remark and the other statements keep stored
  // data.
  Exec("INSERT INTO t_carrier (\"createTime\", \"updateTime\", map_id, remark, extra) VALUES (now(), now(), 1, 'r', 'keep me')");

  TableOutcome o = RunOne(ormtest::Carrier::Fields(), "t_carrier");
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  // Column changes come first, in the table's column order, then the constraint, then the indexes.
  // The constraint is dropped although its column stays, whereas nothing touches the column extra.
  EXPECT_EQ(orm::SqlOf(o.statements),
            (std::vector<std::string>{
                "COMMENT ON COLUMN \"t_carrier\".\"createTime\" IS '创建时间'",
                "COMMENT ON COLUMN \"t_carrier\".\"updateTime\" IS '更新时间'",
                "ALTER TABLE \"t_carrier\" ALTER COLUMN \"mon_id\" DROP DEFAULT",
                "COMMENT ON COLUMN \"t_carrier\".\"mon_id\" IS '''精灵ID'''",
                "COMMENT ON COLUMN \"t_carrier\".\"effect\" IS '''特性'''",
                "COMMENT ON COLUMN \"t_carrier\".\"map_id\" IS '''所属地图ID'''",
                "ALTER TABLE \"t_carrier\" ALTER COLUMN \"remark\" TYPE text USING \"remark\"::text",
                "COMMENT ON COLUMN \"t_carrier\".\"remark\" IS '''备注'''",
                "ALTER TABLE \"t_carrier\" DROP CONSTRAINT \"t_carrier_map_id_key\"",
                "CREATE INDEX IF NOT EXISTS \"idx_t_carrier_deleted_at\" ON \"t_carrier\" (\"deleted_at\", \"deleted_at\")",
                "CREATE INDEX IF NOT EXISTS \"idx_t_carrier_map_id\" ON \"t_carrier\" (\"map_id\")",
            }));
  // Every statement that removes something says what.
  std::vector<std::string> drops;
  for (const orm::Statement& s : o.statements) {
    if (!s.drops.empty()) drops.push_back(s.drops);
  }
  // Two of the eleven statements take something away. The type change of remark is not among them,
  // since going from varchar(10) to text loses nothing.
  EXPECT_EQ(drops, (std::vector<std::string>{
                       "the default of \"mon_id\" (\"5\")",
                       "the UNIQUE constraint \"t_carrier_map_id_key\" on \"map_id\", which the record does not declare",
                   }));
  EXPECT_EQ(Column0("SELECT extra || '/' || remark FROM t_carrier"), std::vector<std::string>{"keep me/r"});
  // Columns sorts by attnum, so back() is the column created last, which is extra.
  EXPECT_EQ(Columns("t_carrier").back(), "extra text") << "a column the record lacks stays";
  // The key and the two new indexes. The index of the dropped UNIQUE constraint went with the
  // constraint, otherwise there would be four.
  EXPECT_EQ(Indexes("t_carrier").size(), 3u);
  EXPECT_EQ(RunOne(ormtest::Carrier::Fields(), "t_carrier").state, State::kUnchanged);
}

// Drift of a table the records made: each case changes the table (and maybe its rows) behind
// the migrator's back. A case that can be mended is mended (and a re-run finds nothing to do);
// one whose rows do not allow it fails, leaves the table and its rows as they were, and is
// foretold by a plan. Nothing is ever reported unchanged without a warning that names it.
struct DriftCase {
  const char* name;
  const orm::Fields* fields;
  const char* table;
  std::vector<std::string> drift;       // run on the freshly migrated table
  State want;                           // of the migration
  std::vector<std::string> statements;  // the plan's SQL, in order (empty: not compared)
  std::vector<std::string> after;       // substrings of the table's listing afterwards
  const char* error = "";               // substring of the failure, or of the one warning
  const char* rows = "";                // a query of the rows, the same before and after
  const char* foretold = "";            // the plan's mark of the statement that fails, in full
};

TEST_F(MigratePgTest, DriftIsMendedOrRefusedButNeverPassedOverInSilence) {
  const orm::Fields* everything = &ormtest::Everything::Fields();
  const orm::Fields* keyed = &ormtest::Keyed::Fields();
  const std::string e = "ALTER TABLE \"t_everything\" ";
  const std::string k = "ALTER TABLE \"t_keyed\" ";
  // Names just the columns that need a value: they are NOT NULL and have no default. The others
  // get their defaults or NULL, and since NULLs do not collide in a unique index, a case can
  // insert this row twice.
  const std::string insert =
      "INSERT INTO t_everything (\"createTime\", \"updateTime\", \"when\", color) VALUES (now(), now(), now(), '{}')";
  // Whether a type change is mended depends on the rows. For smallint, 300 fits and 70000 is above
  // 32767. The record's numeric(6,2) leaves 4 whole digits and 2 decimals: 1.5 stored as 1.5000
  // fits, 1.2345 would become 1.23, and 12345.5 has five whole digits. numeric(8,4) also has 4
  // whole digits, so there the decimals alone decide. The name of 1140 characters is longer than
  // varchar(100) holds.
  const DriftCase cases[] = {
      {"NOT NULL lost", everything, "t_everything", {e + "ALTER COLUMN small DROP NOT NULL"}, State::kUpdated,
       {e + "ALTER COLUMN \"small\" SET NOT NULL"}, {"small smallint NOT NULL DEFAULT 0"}},
      {"NOT NULL gained", everything, "t_everything", {e + "ALTER COLUMN as_int SET NOT NULL"}, State::kUpdated,
       {e + "ALTER COLUMN \"as_int\" DROP NOT NULL"}, {"as_int integer DEFAULT 0"}},
      {"NOT NULL lost, over NULLs", everything, "t_everything",
       {e + "ALTER COLUMN small DROP NOT NULL", insert, "UPDATE t_everything SET small = NULL"}, State::kFailed, {},
       {"small smallint DEFAULT 0"}, "contains null values", "SELECT count(*) FROM t_everything WHERE small IS NULL"},
      {"primary key dropped", keyed, "t_keyed", {k + "DROP CONSTRAINT t_keyed_pkey"}, State::kUpdated,
       {k + "ADD PRIMARY KEY (\"id\", \"map_id\")"}, {"UNIQUE INDEX t_keyed_pkey ON public.t_keyed USING btree (id, map_id)"}},
      {"primary key on other columns", keyed, "t_keyed",
       {k + "DROP CONSTRAINT t_keyed_pkey", k + "ADD PRIMARY KEY (id)"}, State::kUpdated,
       {k + "DROP CONSTRAINT \"t_keyed_pkey\"", k + "ADD PRIMARY KEY (\"id\", \"map_id\")"},
       {"UNIQUE INDEX t_keyed_pkey ON public.t_keyed USING btree (id, map_id)"}},
      {"primary key on other columns, rows repeat the record's key", everything, "t_everything",
       {e + "DROP CONSTRAINT t_everything_pkey", e + "ADD PRIMARY KEY (id, map_id)",
        "INSERT INTO t_everything (id, map_id, \"createTime\", \"updateTime\", \"when\", color) VALUES "
        "(1, 1, now(), now(), now(), '{}'), (1, 2, now(), now(), now(), '{}')"},
       State::kFailed, {}, {"UNIQUE INDEX t_everything_pkey ON public.t_everything USING btree (id, map_id)"},
       "is duplicated", "SELECT string_agg(id || '/' || map_id, ',' ORDER BY map_id) FROM t_everything"},
      {"type changed, with a default", everything, "t_everything",
       {e + "ALTER COLUMN small TYPE integer", insert, "UPDATE t_everything SET small = 300"}, State::kUpdated,
       {e + "ALTER COLUMN \"small\" DROP DEFAULT", "", e + "ALTER COLUMN \"small\" SET DEFAULT 0"},
       {"small smallint NOT NULL DEFAULT 0"}, "", "SELECT small FROM t_everything"},
      {"narrowed over a value that does not fit", everything, "t_everything",
       {e + "ALTER COLUMN small TYPE integer", insert, insert, "UPDATE t_everything SET small = 70000"}, State::kFailed,
       {}, {"small integer NOT NULL DEFAULT 0"}, "the stored value '70000' would not come back the same",
       "SELECT small FROM t_everything",
       "will fail on 2 rows: values of \"small\" that would not come back the same as smallint"},
      {"numeric that would be rounded", everything, "t_everything",
       {e + "ALTER COLUMN scale TYPE numeric(10,4)", insert, "UPDATE t_everything SET scale = 1.2345"},
       State::kFailed, {}, {"scale numeric(10,4) DEFAULT 1"}, "the stored value '1.2345' would not come back the same",
       "SELECT scale FROM t_everything"},
      {"numeric with as many whole digits, and more decimals", everything, "t_everything",
       {e + "ALTER COLUMN scale TYPE numeric(8,4)", insert, "UPDATE t_everything SET scale = 1.2345"},
       State::kFailed, {}, {"scale numeric(8,4) DEFAULT 1"}, "the stored value '1.2345' would not come back the same",
       "SELECT scale FROM t_everything",
       "will fail on 1 row: values of \"scale\" that would not come back the same as decimal(6,2)"},
      {"numeric too large for the record's", everything, "t_everything",
       {e + "ALTER COLUMN scale TYPE numeric(10,2)", insert, "UPDATE t_everything SET scale = 12345.5"},
       State::kFailed, {}, {"scale numeric(10,2) DEFAULT 1"}, "the stored value '12345.50' would not come back the same",
       "SELECT scale FROM t_everything"},
      {"numeric that fits with its digits", everything, "t_everything",
       {e + "ALTER COLUMN scale TYPE numeric(10,4)", insert, "UPDATE t_everything SET scale = 1.5"},
       State::kUpdated, {}, {"scale numeric(6,2) DEFAULT 1"}, "", "SELECT scale::float8 FROM t_everything"},
      {"a fraction that an integer would round", everything, "t_everything",
       {e + "ALTER COLUMN signed32 TYPE numeric", insert, "UPDATE t_everything SET signed32 = 10.7"},
       State::kFailed, {}, {"signed32 numeric NOT NULL DEFAULT 16"}, "the stored value '10.7' would not",
       "SELECT signed32 FROM t_everything"},
      {"text that a varchar would cut", everything, "t_everything",
       {e + "ALTER COLUMN name TYPE text", insert, "UPDATE t_everything SET name = repeat('x', 1140)"},
       State::kFailed, {}, {"name text DEFAULT"}, "would not come back the same",
       "SELECT md5(name) || length(name) FROM t_everything"},
      {"widened integer, a plain cast", everything, "t_everything",
       {e + "ALTER COLUMN platform TYPE integer", insert, "UPDATE t_everything SET platform = -5"}, State::kUpdated,
       {e + "ALTER COLUMN \"platform\" DROP DEFAULT", e + "ALTER COLUMN \"platform\" TYPE bigint USING \"platform\"::bigint",
        e + "ALTER COLUMN \"platform\" SET DEFAULT -7"},
       {"platform bigint DEFAULT '-7'::integer"}, "", "SELECT platform FROM t_everything"},
      {"JSON held as text", everything, "t_everything",
       {e + "ALTER COLUMN longs TYPE text", insert, "UPDATE t_everything SET longs = '[1, 2]'"}, State::kUpdated,
       {"", e + "ALTER COLUMN \"longs\" TYPE jsonb USING \"longs\"::jsonb"}, {"longs jsonb"}, "",
       "SELECT longs::text FROM t_everything"},
      // What jsonb does without loss (spacing, key order, numbers and escapes written its way)
      // is no change; a repeated key, of which it keeps one, is.
      {"JSON held as text, written otherwise than jsonb writes it", everything, "t_everything",
       {e + "ALTER COLUMN longs TYPE text", insert,
        "UPDATE t_everything SET longs = '{\"b\":  [1e2, 2.50], \"a\": \"\\u00e9\", \"c\": {\"y\": 1, \"x\": 2}}'"},
       State::kUpdated, {}, {"longs jsonb"}, "", "SELECT md5(longs::jsonb::text) FROM t_everything"},
      {"JSON held as text, an object repeating a key", everything, "t_everything",
       {e + "ALTER COLUMN longs TYPE text", insert, insert,
        "UPDATE t_everything SET longs = '[{\"a\": 1}, {\"b\": {\"a\": 1, \"a\": 2}}]'"},
       State::kFailed, {}, {"longs text"},
       "the stored value '[{\"a\": 1}, {\"b\": {\"a\": 1, \"a\": 2}}]' repeats a key within one object",
       "SELECT longs FROM t_everything",
       "will fail on 2 rows: values of \"longs\" that repeat a key within one object, which jsonb keeps once"},
      {"JSON held as json, an object repeating a key", everything, "t_everything",
       {e + "ALTER COLUMN longs TYPE json", insert, "UPDATE t_everything SET longs = '{\"a\": 1, \"a\": 2}'"},
       State::kFailed, {}, {"longs json"}, "repeats a key within one object", "SELECT longs::text FROM t_everything"},
      {"an index with the record's name on other columns", everything, "t_everything",
       {"DROP INDEX idx_t_everything_unsigned32", "CREATE INDEX idx_t_everything_unsigned32 ON t_everything (name)"},
       State::kUpdated,
       {"ALTER INDEX \"idx_t_everything_unsigned32\" RENAME TO \"idx_t_everything_unsigned32_old\"",
        "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_t_everything_unsigned32\" ON \"t_everything\" (\"unsigned32\")"},
       {"CREATE UNIQUE INDEX idx_t_everything_unsigned32 ON public.t_everything USING btree (unsigned32)",
        "CREATE INDEX idx_t_everything_unsigned32_old ON public.t_everything USING btree (name)"}},
      {"an index with the record's name, over rows that repeat its columns", everything, "t_everything",
       {"DROP INDEX idx_t_everything_unsigned32", "CREATE INDEX idx_t_everything_unsigned32 ON t_everything (name)",
        insert, insert, "UPDATE t_everything SET unsigned32 = 7"},
       State::kFailed, {}, {"CREATE INDEX idx_t_everything_unsigned32 ON public.t_everything USING btree (name)"},
       "could not create unique index", "SELECT string_agg(unsigned32::text, ',') FROM t_everything"},
      {"the record's unique index made a constraint of its name", everything, "t_everything",
       {"DROP INDEX idx_t_everything_unsigned32",
        e + "ADD CONSTRAINT idx_t_everything_unsigned32 UNIQUE (unsigned32)"},
       State::kUnchanged, {}, {"CREATE UNIQUE INDEX idx_t_everything_unsigned32 ON public.t_everything USING btree (unsigned32)"}},
      {"a key column of another type", keyed, "t_keyed", {k + "ALTER COLUMN map_id TYPE bigint"}, State::kUnchanged,
       {}, {"map_id bigint NOT NULL"}, "key column \"map_id\" is bigint, the record says integer"},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from newly made tables, so drift and rows of one case cannot reach the
    // next.
    Exec("DROP TABLE IF EXISTS t_everything, t_keyed");
    ASSERT_EQ(RunOne(*c.fields, c.table).state, State::kCreated);
    for (const std::string& sql : c.drift) Exec(sql);
    // Columns and indexes in one list, so a comparison of two listings covers types, defaults,
    // comments, keys and indexes together.
    auto listing = [&] {
      std::vector<std::string> out = Columns(c.table);
      for (const std::string& ix : Indexes(c.table)) out.push_back(ix);
      return out;
    };
    // Taken after the drift and before any migration: this is the state a failed migration has to
    // return to.
    const std::vector<std::string> before = listing();
    // The texts default to "", whose first character is the terminating zero, so *c.rows asks
    // whether the case gives a query at all.
    const std::vector<std::string> rows = *c.rows ? Column0(c.rows) : std::vector<std::string>{};

    // A plan foretells a failure the rows make.
    auto plan = orm::MigrationRun::Open(db_, {.planOnly = true});
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    TableOutcome planned = (*plan)->Migrate(*orm::BuildSchema(*c.fields, c.table, Today()));
    const bool foretold = std::any_of(planned.statements.begin(), planned.statements.end(),
                                      [](const orm::Statement& s) { return s.willFail.starts_with("will fail"); });
    // Checked both ways: a case that will fail has to be foretold, and a case that can be mended
    // must not raise a false alarm.
    EXPECT_EQ(foretold, c.want == State::kFailed) << (planned.statements.empty() ? "" : planned.statements[0].sql);
    // Compared in full, row count included. Two inserts followed by an UPDATE without WHERE make 2
    // offending rows, so the mark must say "2 rows", while a single one reads "1 row".
    if (*c.foretold) {
      EXPECT_TRUE(std::any_of(planned.statements.begin(), planned.statements.end(),
                              [&](const orm::Statement& s) { return s.willFail == c.foretold; }))
          << testing::PrintToString(orm::SqlOf(planned.statements));
    }

    // The real run comes after the plan on the same table. If the plan had changed anything, the
    // statements compared below would no longer be the expected ones.
    TableOutcome o = RunOne(*c.fields, c.table);
    ASSERT_EQ(o.state, c.want) << o.error.Message();
    if (!c.statements.empty()) {
      ASSERT_EQ(o.statements.size(), c.statements.size()) << testing::PrintToString(orm::SqlOf(o.statements));
      for (size_t i = 0; i < c.statements.size(); ++i) {
        // An empty text holds a place whose statement is not compared. The count still includes
        // it, so an additional statement does not slip through.
        if (!c.statements[i].empty()) {
          EXPECT_EQ(o.statements[i].sql, c.statements[i]);
        }
      }
    }
    std::string listed;
    for (const std::string& line : listing()) listed += line + "\n";
    // The lines are looked for as parts of the joined listing, so a case names just the columns or
    // indexes it is about.
    for (const std::string& line : c.after) EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
    if (*c.rows) {
      EXPECT_EQ(Column0(c.rows), rows) << "the rows are as they were";
    }
    if (c.want == State::kFailed) {
      EXPECT_NE(o.error.Message().find(c.error), std::string::npos) << o.error.Message();
      // The message must be a single line, although a server error may come with further lines of
      // detail.
      EXPECT_EQ(o.error.Message().find('\n'), std::string::npos) << o.error.Message();
      EXPECT_EQ(listing(), before) << "the failed table is left as it was";
      // A failed case ends here: its table still has the drift, so the re-run check below would
      // not hold.
      continue;
    }
    // An unchanged table is accepted in two forms: with exactly one warning that names the
    // difference, or, as for the unique index turned into a constraint of the same name, with no
    // warning because it serves equally well.
    if (c.want == State::kUnchanged && *c.error) {
      ASSERT_EQ(o.warnings.size(), 1u);
      EXPECT_NE(o.warnings[0].find(c.error), std::string::npos) << o.warnings[0];
    } else {
      EXPECT_TRUE(o.warnings.empty()) << o.warnings[0];
      EXPECT_EQ(RunOne(*c.fields, c.table).state, State::kUnchanged) << "a re-run finds nothing to do";
    }
  }
}

TEST_F(MigratePgTest, PlanMarksWhatItDropsAndWhatTheRowsMakeFail) {
  // The table lacks mon_id and has two UNIQUE constraints once the next statement has run: one on
  // extra, a column the record does not have, and one on effect, which it does.
  Exec("CREATE TABLE t_block (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
       "\"updateTime\" timestamptz NOT NULL, deleted_at timestamptz, extra int CONSTRAINT t_block_extra_key UNIQUE, "
       "effect jsonb DEFAULT '{}' NOT NULL)");
  Exec("ALTER TABLE t_block ADD CONSTRAINT t_block_effect_key UNIQUE (effect)");
  // This single row is what makes the new column fail: with no default, mon_id would be NULL in
  // it. The count in the expected mark is this row.
  Exec("INSERT INTO t_block (\"createTime\", \"updateTime\") VALUES (now(), now())");
  auto plan = orm::MigrationRun::Open(db_, {.planOnly = true});
  ASSERT_TRUE(plan.ok());
  TableOutcome o = (*plan)->Migrate(*orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today()));
  // A plan reports the state that a real run would aim for, even when one of its statements is
  // marked to fail.
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  std::vector<std::string> marked;
  for (const orm::Statement& s : o.statements) {
    if (!s.drops.empty()) marked.push_back("drops " + s.drops);
    if (!s.willFail.empty()) marked.push_back(s.willFail);
  }
  // The constraint on extra is absent from the list: constraints are dropped on columns the record
  // declares, and an unknown column is left alone together with its own.
  EXPECT_EQ(marked, (std::vector<std::string>{
                        "will fail on 1 row: the new column \"mon_id\" is NOT NULL and has no default",
                        "drops the UNIQUE constraint \"t_block_effect_key\" on \"effect\", which the record does not "
                        "declare",
                    }));
  EXPECT_EQ(Column0("SELECT count(*) FROM pg_constraint WHERE conname = 't_block_effect_key'"),
            std::vector<std::string>{"1"})
      << "a plan changes nothing";
}

TEST_F(MigratePgTest, ConnectionsDeclareUtf8AndTheirProgram) {
  // PostgreSQL accepts an encoding other than the template's only when copying template0, and the
  // C locale goes with any encoding.
  auto latin1 = testsupport::ScratchDatabase::Create("ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  ASSERT_TRUE(latin1);
  // Even a connection string asking for another encoding gets UTF-8; the URL form too.
  const std::string url = "postgresql://" + latin1->fields().at("user") + ":" + latin1->fields().at("password") + "@" +
                          latin1->fields().at("host") + ":" + latin1->fields().at("port") + "/" + latin1->name();
  // The first string asks for LATIN1 outright and the second uses the other syntax, so the client
  // encoding has to be imposed in both forms.
  for (const std::string& conninfo : {latin1->ConnInfo() + " client_encoding=LATIN1", url}) {
    auto db = orm::DB::Open(conninfo, {});
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_EQ((*db)->ServerEncoding(), "LATIN1");
    // The third column tests the encoding itself rather than its setting. Sent and understood as
    // UTF-8, é is one character and converts to the byte e9; if its two bytes c3 a9 were taken for
    // LATIN1, they would be two characters and the comparison would be false.
    auto rows = (*db)->Rows({"SELECT current_setting('client_encoding'), current_setting('application_name'), "
                             "convert_to('é', 'LATIN1') = '\\xe9'::bytea"});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(rows->front(), (orm::Row{"UTF8", "orm_pgtest", "t"})) << conninfo;
  }
  // A name given in the connection string wins over the handle's own.
  auto named = orm::DB::Open(latin1->ConnInfo() + " application_name=mine", {});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->Rows({"SHOW application_name"})->front()[0], std::optional<std::string>("mine"));

  // A database that cannot hold the comments is refused before anything is sent.
  auto run = orm::MigrationRun::Open(*orm::DB::Open(latin1->ConnInfo(), {}), {});
  // The refusal comes from Open, so there is no run on which a table could be started. Plain
  // connections to the same database are accepted above; it is migration that needs the comments
  // to be storable.
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().Message().find("encoding is LATIN1, which cannot hold the tables' comments"), std::string::npos)
      << run.error().Message();
}

TEST_F(MigratePgTest, FailingStatementLeavesItsTableAsItWasAndTheNextTableGoesOn) {
  // Adding a NOT NULL column without a default to a table that holds rows is refused.
  Exec("CREATE TABLE t_block (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
       "\"updateTime\" timestamptz NOT NULL, deleted_at timestamptz, effect jsonb NOT NULL DEFAULT '[]')");
  Exec("INSERT INTO t_block (\"createTime\", \"updateTime\") VALUES (now(), now())");
  const auto before = Columns("t_block");

  // The failing table comes first on purpose: the second can succeed only if the failed
  // transaction was rolled back and the session is usable again.
  auto outcomes = Run({{&ormtest::Block::Fields(), "t_block"}, {&ormtest::Carrier::Fields(), "t_carrier"}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].state, State::kFailed);
  // These are the server's words, so the statement was really tried and refused, not held back by
  // a prediction.
  EXPECT_NE(outcomes[0].error.Message().find("contains null values"), std::string::npos) << outcomes[0].error.Message();
  EXPECT_EQ(Columns("t_block"), before) << "no comment or column of the failed table was kept";
  EXPECT_EQ(Indexes("t_block").size(), 1u) << "only the key";
  EXPECT_EQ(outcomes[1].state, State::kCreated) << outcomes[1].error.Message();
}

TEST_F(MigratePgTest, TimeDefaultFollowsTheDayAndIsTheZonesMidnight) {
  const auto& fields = ormtest::Everything::Fields();
  // This gives expire the midnight of 2026-12-15 as its default.
  ASSERT_EQ(RunOne(fields, "t_everything", Yesterday()).state, State::kCreated);
  TableOutcome o = RunOne(fields, "t_everything", Today());
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  // One statement and no more: the day moves the default, and every other column is recognised as
  // unchanged.
  EXPECT_EQ(orm::SqlOf(o.statements), (std::vector<std::string>{"ALTER TABLE \"t_everything\" ALTER COLUMN \"expire\" SET DEFAULT "
                                                                "'2026-12-16 00:00:00+08:00'"}));
  // The server keeps the default as 2026-12-15 16:00 UTC while the record says 2026-12-16
  // 00:00+08:00. The comparison has to see one instant in both, or each run would alter the table
  // again.
  EXPECT_EQ(RunOne(fields, "t_everything", Today()).state, State::kUnchanged);
  // A row inserted from a session in another zone gets Shanghai's midnight.
  Exec("SET TIME ZONE 'America/New_York'");
  // The row leaves out expire and so takes the default. The offset written in it fixes the
  // instant; without one, New York's midnight would be stored.
  Exec("INSERT INTO t_everything (\"createTime\", \"updateTime\", \"when\", color) VALUES (now(), now(), now(), '{}')");
  EXPECT_EQ(Column0("SELECT to_char(expire AT TIME ZONE 'Asia/Shanghai', 'YYYY-MM-DD HH24:MI:SS') FROM t_everything"),
            std::vector<std::string>{"2026-12-16 00:00:00"});
}

// A timestamp column, which names no zone, holds the service's own wall-clock times: becoming
// timestamptz, they are read in the process zone, not in the session's.
TEST_F(MigratePgTest, NaiveTimesAreReadInTheServicesZone) {
  ASSERT_EQ(RunOne(ormtest::Everything::Fields(), "t_everything").state, State::kCreated);
  // The cast drops the zone from the column, and the row inserted next stores the bare wall-clock
  // time 10:00.
  Exec("ALTER TABLE t_everything ALTER COLUMN \"when\" TYPE timestamp");
  Exec("INSERT INTO t_everything (\"createTime\", \"updateTime\", \"when\", color) VALUES "
       "(now(), now(), '2026-03-01 10:00:00', '{}')");
  Exec("SET TIME ZONE 'America/New_York'");  // the session's zone, which is not the service's

  // The plan carries exactly one note, so the reader learns which zone the conversion assumes
  // before it is run.
  EXPECT_EQ(Each(Planned(ormtest::Everything::Fields(), "t_everything"), &orm::Statement::note),
            std::vector<std::string>{"the times of \"when\", which name no zone, are read as Asia/Shanghai time, the "
                                     "service's own zone"});

  TableOutcome o = RunOne(ormtest::Everything::Fields(), "t_everything");
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  // Read as New York time, 10:00 on this day would be 15:00 UTC and show as 23:00 in Shanghai.
  // Getting 10:00 back proves that the session's zone was not used.
  EXPECT_EQ(Column0("SELECT to_char(\"when\" AT TIME ZONE 'Asia/Shanghai', 'YYYY-MM-DD HH24:MI') FROM t_everything"),
            std::vector<std::string>{"2026-03-01 10:00"});
  EXPECT_EQ(RunOne(ormtest::Everything::Fields(), "t_everything").state, State::kUnchanged);
}

// Tables are where the session's queries find them: along the search path. A table found in a
// later schema is changed there; a missing one is created in the first.
TEST_F(MigratePgTest, TablesAreFoundAlongTheSearchPath) {
  // Made while the search path still has its initial value, so the table lands in public.
  ASSERT_EQ(RunOne(ormtest::Carrier::Fields(), "t_carrier").state, State::kCreated);
  Exec("ALTER TABLE t_carrier ALTER COLUMN remark TYPE varchar(10)");
  Exec("DROP INDEX idx_t_carrier_map_id");
  // The index has the record's name but the wrong column, which forces the migrator to rename it
  // and build its own.
  Exec("CREATE INDEX idx_t_carrier_map_id ON t_carrier (remark)");
  Exec("CREATE SCHEMA ops");
  Exec("CREATE TABLE ops.idx_t_carrier_map_id (x int)");  // the index's name, first on the path
  // From here on unqualified names are looked up in ops first, where idx_t_carrier_map_id is a
  // table.
  Exec("SET search_path = ops, public");

  auto run = orm::MigrationRun::Open(db_, {});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ((*run)->catalog().searchPath, (std::vector<std::string>{"ops", "public"}));
  TableOutcome carrier = (*run)->Migrate(*orm::BuildSchema(ormtest::Carrier::Fields(), "t_carrier", Today()));
  ASSERT_EQ(carrier.state, State::kUpdated) << carrier.error.Message();
  EXPECT_EQ(carrier.schema, "public");
  const std::vector<std::string> sql = orm::SqlOf(carrier.statements);
  // The schema must be written out: without it the name would lead to the table in ops instead of
  // the index in public.
  EXPECT_NE(std::find(sql.begin(), sql.end(),
                      "ALTER INDEX \"public\".\"idx_t_carrier_map_id\" RENAME TO \"idx_t_carrier_map_id_old\""),
            sql.end())
      << testing::PrintToString(sql);
  TableOutcome block = (*run)->Migrate(*orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today()));
  ASSERT_EQ(block.state, State::kCreated) << block.error.Message();
  // t_block exists in neither schema, so it goes to the first one on the path, even though
  // t_carrier was handled in public by the same run.
  EXPECT_EQ(block.schema, "ops");
  (*run)->Close();

  // The backslash makes the underscore literal; a bare one in LIKE would match any character.
  EXPECT_EQ(Column0("SELECT table_schema || '.' || table_name FROM information_schema.tables WHERE table_name "
                    "LIKE 't\\_%' ORDER BY 1"),
            (std::vector<std::string>{"ops.t_block", "public.t_carrier"}));
  // A re-run has to find each table in its own schema again rather than create a second t_carrier
  // in ops.
  EXPECT_EQ(RunOne(ormtest::Carrier::Fields(), "t_carrier").state, State::kUnchanged);
  EXPECT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kUnchanged);
}

// What the catalog shows will make a statement fail is foretold by a plan, for a role that is
// not the tables' owner: a table it may not change, one it may not create, a type change under
// a view; and a table whose creation would hide another in a schema the role may not use (yet)
// is refused, naming both schemas.
TEST_F(MigratePgTest, PlanForetellsPrivilegesAndViewsAndRefusesToHideATable) {
  ASSERT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kCreated);
  Exec("ALTER TABLE t_block ALTER COLUMN mon_id TYPE bigint");
  Exec("CREATE VIEW monsters AS SELECT mon_id FROM t_block");
  // Roles belong to the whole server, not to one database, so the process id keeps test runs on
  // the same server apart.
  const std::string role = "kwil_other_" + std::to_string(getpid());
  Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'other-pass'");
  Exec("CREATE SCHEMA hid");
  Exec("CREATE TABLE hid.t_carrier (x int)");
  // The role would outlive the scratch database, so a destructor removes it, even when an ASSERT
  // leaves the test early. DROP OWNED goes first because a role that still holds privileges cannot
  // be dropped. The object stands before the role's own connection and run, which are therefore
  // destroyed before it.
  struct Drop {
    std::shared_ptr<orm::DB> db;
    std::string role;
    ~Drop() { (void)db->Exec({"DROP OWNED BY " + role + "; DROP ROLE " + role}); }
  } drop{db_, role};

  // The owner's plan sees the view.
  EXPECT_EQ(Each(Planned(ormtest::Block::Fields(), "t_block"), &orm::Statement::willFail),
            std::vector<std::string>{"will fail: the view public.monsters depends on column \"mon_id\", and "
                                     "PostgreSQL changes no column type under a view (drop the view, migrate, create "
                                     "it again)"});

  // A copy of the connection fields, in which user and password are replaced; the other fields
  // still lead to the same scratch database.
  auto fields = scratch_->fields();
  fields["user"] = role;
  fields["password"] = "other-pass";
  // The search path is passed as a start-up option, so it is in force before the run reads the
  // catalog.
  std::string conninfo = "options='-c search_path=public,hid' ";
  for (const auto& [k, v] : fields) conninfo += k + "=" + v + " ";
  auto other = orm::DB::Open(conninfo, {});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto plan = orm::MigrationRun::Open(*other, {.planOnly = true});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The role was given no rights on hid, and the run records this, although the schema is named in
  // the path.
  EXPECT_EQ((*plan)->catalog().hidden, std::vector<std::string>{"hid"});
  TableOutcome owned = (*plan)->Migrate(*orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today()));
  ASSERT_EQ(owned.state, State::kUpdated) << owned.error.Message();
  // Every change to t_block would fail for the same reason, so it is enough to look at the first
  // statement.
  EXPECT_EQ(owned.statements.front().willFail,
            "will fail: only the owner of table t_block (role " + scratch_->fields().at("user") +
                ") or a member of that role may change it");
  TableOutcome created = (*plan)->Migrate(*orm::BuildSchema(ormtest::Everything::Fields(), "t_everything", Today()));
  // The state stays kCreated, because lacking the privilege is a prediction that is attached to
  // the statement, not an error of planning.
  ASSERT_EQ(created.state, State::kCreated) << created.error.Message();
  EXPECT_EQ(created.statements.front().willFail,
            "will fail: the role may not create tables in schema public (it lacks the CREATE privilege)");
  TableOutcome hiding = (*plan)->Migrate(*orm::BuildSchema(ormtest::Carrier::Fields(), "t_carrier", Today()));
  // Unlike the two before, this is an outright failure even in a plan: the new public.t_carrier
  // would be found before hid.t_carrier, and queries would silently go to another table.
  EXPECT_EQ(hiding.state, State::kFailed);
  EXPECT_TRUE(hiding.error.Message().starts_with("table t_carrier: creating it in schema public would hide "
                                                 "hid.t_carrier, which the search path names after it"))
      << hiding.error.Message();
}

TEST_F(MigratePgTest, NamesTakenByOtherRelationsAreErrors) {
  Exec("CREATE TABLE other (x int)");
  // Indexes, tables and sequences of one schema share their names. CREATE INDEX IF NOT EXISTS
  // would skip the taken name without a word, leaving t_everything without its index.
  Exec("CREATE INDEX idx_pair ON other (x)");
  Exec("CREATE SEQUENCE t_view_like");
  TableOutcome o = RunOne(ormtest::Everything::Fields(), "t_everything");
  EXPECT_EQ(o.state, State::kFailed);
  EXPECT_NE(o.error.Message().find("index name \"idx_pair\" is already used by another relation of schema public"),
            std::string::npos)
      << o.error.Message();
  // The name belongs to a sequence, which is neither a missing table nor one that can be altered.
  o = RunOne(ormtest::Block::Fields(), "t_view_like");
  EXPECT_EQ(o.state, State::kFailed);
  EXPECT_NE(o.error.Message().find("exists and is not a table"), std::string::npos) << o.error.Message();
}

TEST_F(MigratePgTest, ConcurrentRunsCreateEachTableExactlyOnce) {
  constexpr int kRuns = 4;
  // Sized before the threads start: each writes to its own element and the vector does not grow,
  // so no mutex is needed.
  std::vector<std::vector<TableOutcome>> outcomes(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value, because the loop changes it while the thread is running.
    threads.emplace_back([&, i] {
      // One connection per thread, since the runs are meant to compete as separate sessions. A
      // thread that gets none leaves its list empty, and the size check below reports it.
      auto db = scratch_->Connect();
      if (!db) return;
      outcomes[i] = Run({{&ormtest::Everything::Fields(), "t_everything"},
                         {&ormtest::Carrier::Fields(), "t_carrier"},
                         {&ormtest::Block::Fields(), "t_block"}},
                        Today(), db);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t table = 0; table < 3; ++table) {
    int created = 0;
    for (const auto& run : outcomes) {
      ASSERT_EQ(run.size(), 3u);
      EXPECT_NE(run[table].state, State::kFailed) << run[table].error.Message();
      // A run that arrives second must find the finished table. kUpdated would mean that it saw
      // one half made or still differing.
      EXPECT_NE(run[table].state, State::kUpdated);
      created += run[table].state == State::kCreated;
    }
    EXPECT_EQ(created, 1) << "table " << table;
  }
}

TEST_F(MigratePgTest, ATableLockedByAnotherSessionFailsInsteadOfHanging) {
  ASSERT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kCreated);
  // Without a missing column the migrator would find nothing to change, and the test would not
  // show how it waits for the table.
  Exec("ALTER TABLE t_block DROP COLUMN effect");
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  // The LOCK lasts until this function returns and its transaction ends, so the whole migration
  // below runs against a locked table.
  base::Error held = holder->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"LOCK TABLE t_block IN ACCESS EXCLUSIVE MODE"})) return e;
    std::vector<std::string> waits;
    // Tries of 100ms with pauses of 100ms make one try every 200ms, as the wait message says. The
    // pauses matter: a waiting exclusive lock makes later sessions queue behind it, and they get
    // their turn in between.
    auto run = orm::MigrationRun::Open(db_, {.tableLockTimeout = std::chrono::milliseconds(100),
                                             .tableLockWait = std::chrono::milliseconds(700),
                                             .tableLockPause = std::chrono::milliseconds(100),
                                             .onWait = [&](const std::string& m) { waits.push_back(m); }});
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    auto schema = orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today());
    TableOutcome o = (*run)->Migrate(*schema);
    EXPECT_EQ(o.state, State::kFailed);
    // Each try waits only so long, then lets the queue through; the failure says who holds it.
    const std::string heldBy = "held by process " + std::to_string(tx.SessionPID()) + " (orm_pgtest, idle in transaction)";
    // The number of tries depends on timing, so the message is checked before and after it but not
    // for the figure itself.
    EXPECT_TRUE(o.error.Message().starts_with("could not lock the table within 700ms (")) << o.error.Message();
    EXPECT_NE(o.error.Message().find(" tries of 100ms), " + heldBy), std::string::npos) << o.error.Message();
    EXPECT_NE(o.error.Message().find("lock timeout"), std::string::npos) << o.error.Message();
    // onWait is called once for the wait, not once for each try.
    EXPECT_EQ(waits, (std::vector<std::string>{"table t_block: waiting for its lock, " + heldBy +
                                               " (a try every 200ms, for up to 700ms)"}));
    return {};
  });
  EXPECT_FALSE(held);
  EXPECT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kUpdated) << "once the lock is gone";
}

TEST_F(MigratePgTest, ALockWaitShorterThanATryCutsTheTryShort) {
  ASSERT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kCreated);
  Exec("ALTER TABLE t_block DROP COLUMN effect");
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  base::Error held = holder->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"LOCK TABLE t_block IN ACCESS EXCLUSIVE MODE"})) return e;
    // One try could take 20s, but the whole wait is 300ms, so the smaller figure has to limit the
    // try. The message below then counts 1 try of 300ms.
    auto run = orm::MigrationRun::Open(db_, {.tableLockTimeout = std::chrono::seconds(20),
                                             .tableLockWait = std::chrono::milliseconds(300)});
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    const auto start = std::chrono::steady_clock::now();
    TableOutcome o = (*run)->Migrate(*orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today()));
    // The bound lies far from both 300ms and 20s, so a slow machine does not fail the test and an
    // uncut try does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the try took its 20s";
    EXPECT_EQ(o.state, State::kFailed);
    EXPECT_TRUE(o.error.Message().starts_with("could not lock the table within 300ms (1 try of 300ms), held by "))
        << o.error.Message();
    return {};
  });
  EXPECT_FALSE(held);
}

TEST_F(MigratePgTest, ARunWhoseSessionIsLostStopsForItsLockIsGone) {
  // The session holding the lock ends (the server restarted, an administrator or a network
  // cut ended it); the client library opens a new session for the next statement, one that
  // holds no lock, while another run may already be migrating.
  auto db = scratch_->Connect();
  ASSERT_TRUE(db);
  auto run = orm::MigrationRun::Open(db, {});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  auto first = orm::BuildSchema(ormtest::Everything::Fields(), "t_everything", Today());
  // A first table goes through while the lock is still held, so the later failures come from the
  // lost session and not from the run's setup.
  ASSERT_EQ((*run)->Migrate(*first).state, State::kCreated);
  // Ends every session of this database but db_'s own, and so the one behind db that holds the
  // lock.
  Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
       "AND pid <> pg_backend_pid()");
  // Getting the lock proves that the server released it. The wait of up to 10s gives the ended
  // backend time to go. This run then stays open, so the first one could not get the lock back.
  auto other = orm::MigrationRun::Open(db_, {.lockWait = std::chrono::seconds(10)});
  ASSERT_TRUE(other.ok()) << "the lock went with the session: " << other.error().Message();

  bool firstTable = true;
  // Several tables, because the client library may have a working session again at any later
  // statement, and the run must not carry on with it.
  for (const char* table : {"t_lost_1", "t_lost_2", "t_lost_3", "t_lost_4"}) {
    auto schema = orm::BuildSchema(ormtest::Carrier::Fields(), table, Today());
    TableOutcome o = (*run)->Migrate(*schema);
    EXPECT_TRUE(o.error.Is(orm::ErrMigrationLockLost())) << o.error.Message();
    if (firstTable) {
      // The first to find out fails and says how, ending with libpq's reason ("server closed
      // the connection unexpectedly", or the server's own words), not the client library's
      // "Could not obtain client encoding".
      EXPECT_EQ(o.state, State::kFailed) << table;
      EXPECT_NE(o.error.Message().find("lost the database session that held the migration lock"), std::string::npos)
          << o.error.Message();
      EXPECT_NE(o.error.Message().find("lost the connection to the database: "), std::string::npos) << o.error.Message();
      EXPECT_EQ(o.error.Message().find("client encoding"), std::string::npos) << o.error.Message();
    } else {
      // The later ones were not reached: no other table's error is theirs.
      EXPECT_EQ(o.state, State::kSkipped) << table;
      EXPECT_TRUE(o.error.Message().starts_with("not reached: ")) << o.error.Message();
      EXPECT_EQ(o.error.Message().find("lost the connection"), std::string::npos) << o.error.Message();
    }
    firstTable = false;
    // Asked over db_, whose session was spared, so the answer does not depend on the lost
    // connection.
    EXPECT_TRUE(Column0("SELECT count(*) FROM pg_tables WHERE tablename = '" + std::string(table) + "'") ==
                std::vector<std::string>{"0"})
        << table << " was migrated without the lock";
  }
}

TEST_F(MigratePgTest, ARunWaitsForTheLockOnlySoLong) {
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  auto first = orm::MigrationRun::Open(holder, {});
  ASSERT_TRUE(first.ok());
  std::vector<std::string> waits;
  // Counted from here, so the difference covers Open alone. Polling for a second would take many
  // more than the four trips allowed.
  const uint64_t trips = db_->RoundTrips();
  auto second = orm::MigrationRun::Open(db_, {.lockWait = std::chrono::milliseconds(1000),
                                              .onWait = [&](const std::string& m) { waits.push_back(m); }});
  ASSERT_FALSE(second.ok());
  // The wait happens in the server: a try, who holds it, the wait, who holds it still.
  EXPECT_LE(db_->RoundTrips() - trips, 4u) << "the lock is waited on, not polled";
  // The holder is "idle", not "idle in transaction": the migration lock belongs to the session and
  // needs no open transaction.
  const std::string heldBy = "process " + std::to_string(holder->SessionPID()) + " (orm_pgtest, idle)";
  EXPECT_EQ(second.error().Message(), "the migration lock is still held after 1s by " + heldBy +
                                          ": another migration or import of this database is running");
  EXPECT_EQ(waits, (std::vector<std::string>{"waiting for the migration lock, held by " + heldBy +
                                             " (waited 0s of 1s)"}));
  (*first)->Close();
  // The temporary run is destroyed at the end of this statement. The short wait of 200ms is enough
  // because Close has already released the lock.
  EXPECT_TRUE(orm::MigrationRun::Open(db_, {.lockWait = std::chrono::milliseconds(200)}).ok());
  auto plan = orm::MigrationRun::Open(db_, {.planOnly = true});
  EXPECT_TRUE(plan.ok()) << "a plan takes no lock";
}

TEST_F(MigratePgTest, AnInterruptEndsTheWaitForTheLockAndSkipsTheTables) {
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  auto first = orm::MigrationRun::Open(holder, {});
  ASSERT_TRUE(first.ok());
  std::atomic<bool> stop{false};
  // The pause lets the other thread reach its wait. The flag is set before Cancel, so that when
  // the cancelled statement returns, the run already finds it and reports an interrupt; the other
  // way round it could look like an ordinary cancellation.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    db_->Cancel();
  });
  // A minute is far longer than the test should last, so an early return is due to the interrupt
  // and not to the end of the wait.
  auto second = orm::MigrationRun::Open(db_, {.lockWait = std::chrono::minutes(1), .interrupt = &stop});
  interrupter.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(orm::ErrInterrupted())) << second.error().Message();

  // A run interrupted between tables skips the rest without a statement.
  (*first)->Close();
  // The flag is still set, yet Open succeeds, since the lock is free and there is nothing to wait
  // for. Migrate is then the one that looks at the flag and skips.
  auto run = orm::MigrationRun::Open(db_, {.interrupt = &stop});
  ASSERT_TRUE(run.ok());
  TableOutcome o = (*run)->Migrate(*orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today()));
  EXPECT_EQ(o.state, State::kSkipped);
  EXPECT_EQ(Column0("SELECT count(*) FROM pg_tables WHERE tablename = 't_block'"), std::vector<std::string>{"0"});
}

}  // namespace
