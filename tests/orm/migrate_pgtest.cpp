#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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
orm::TimePoint Yesterday() { return Today() - std::chrono::hours(24); }

class MigratePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    ASSERT_TRUE(db_);
    // Read defaults back in UTC whatever the server's zone is.
    ASSERT_FALSE(db_->Exec({"SET TIME ZONE 'UTC'"}));
  }

  // One migration run over `tables`, in order.
  std::vector<TableOutcome> Run(const std::vector<std::pair<const orm::Fields*, std::string>>& tables,
                                orm::TimePoint now = Today(), std::shared_ptr<orm::DB> db = nullptr) {
    auto run = orm::MigrationRun::Open(db ? db : db_, {});
    EXPECT_TRUE(run.ok()) << run.error().Message();
    std::vector<TableOutcome> out;
    if (!run.ok()) return out;
    for (const auto& [fields, table] : tables) {
      auto schema = orm::BuildSchema(*fields, table, now);
      EXPECT_TRUE(schema.ok()) << schema.error().Message();
      out.push_back((*run)->Migrate(*schema));
    }
    return out;
  }
  TableOutcome RunOne(const orm::Fields& fields, const std::string& table, orm::TimePoint now = Today()) {
    auto out = Run({{&fields, table}}, now);
    return out.empty() ? TableOutcome{State::kFailed, {}, base::Error::New("no run")} : out[0];
  }

  void Exec(const std::string& sql) { ASSERT_FALSE(db_->Exec({sql})) << sql; }
  std::vector<std::string> Column0(const std::string& sql) {
    auto rows = db_->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql;
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r[0].value_or("NULL"));
    }
    return out;
  }
  // One line per column: name, type, NOT NULL, default, comment.
  std::vector<std::string> Columns(const std::string& table) {
    return Column0(
        "SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
        "CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END || "
        "coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') || "
        "coalesce(' -- ' || col_description(a.attrelid, a.attnum), '') "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = '" + table + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
  }
  std::vector<std::string> Indexes(const std::string& table) {
    return Column0("SELECT indexdef FROM pg_indexes WHERE tablename = '" + table + "' ORDER BY indexname");
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(MigratePgTest, FreshTableHoldsEveryKindAndARerunChangesNothing) {
  const auto& fields = ormtest::Everything::Fields();
  TableOutcome created = RunOne(fields, "t_everything");
  ASSERT_EQ(created.state, State::kCreated) << created.error.Message();
  EXPECT_EQ(created.statements, orm::CreateStatements(*orm::BuildSchema(fields, "t_everything", Today())));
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
  EXPECT_EQ(Indexes("t_everything"),
            (std::vector<std::string>{
                "CREATE INDEX idx_pair ON public.t_everything USING btree (s_kill, map_id)",
                "CREATE INDEX idx_t_everything_deleted_at ON public.t_everything USING btree (deleted_at)",
                "CREATE UNIQUE INDEX idx_t_everything_unsigned32 ON public.t_everything USING btree (unsigned32)",
                "CREATE UNIQUE INDEX t_everything_pkey ON public.t_everything USING btree (id)",
            }));

  // A later run, and a second registration within one run, find nothing to do.
  auto again = Run({{&fields, "t_everything"}, {&fields, "t_everything"}});
  ASSERT_EQ(again.size(), 2u);
  for (const TableOutcome& o : again) {
    EXPECT_EQ(o.state, State::kUnchanged) << (o.statements.empty() ? "" : o.statements[0]);
  }
}

TEST_F(MigratePgTest, DriftIsMendedAndNothingIsDropped) {
  Exec("CREATE TABLE t_carrier (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
       "\"updateTime\" timestamptz NOT NULL, deleted_at timestamptz, mon_id integer NOT NULL DEFAULT 5, "
       "effect jsonb NOT NULL DEFAULT '[]', map_id integer NOT NULL CONSTRAINT t_carrier_map_id_key UNIQUE, "
       "remark varchar(10), extra text)");
  Exec("COMMENT ON COLUMN t_carrier.mon_id IS 'old'");
  Exec("INSERT INTO t_carrier (\"createTime\", \"updateTime\", map_id, remark, extra) VALUES (now(), now(), 1, 'r', 'keep me')");

  TableOutcome o = RunOne(ormtest::Carrier::Fields(), "t_carrier");
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  EXPECT_EQ(o.statements,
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
  EXPECT_EQ(Column0("SELECT extra || '/' || remark FROM t_carrier"), std::vector<std::string>{"keep me/r"});
  EXPECT_EQ(Columns("t_carrier").back(), "extra text") << "a column the record lacks stays";
  EXPECT_EQ(Indexes("t_carrier").size(), 3u);
  EXPECT_EQ(RunOne(ormtest::Carrier::Fields(), "t_carrier").state, State::kUnchanged);
}

TEST_F(MigratePgTest, FailingStatementLeavesItsTableAsItWasAndTheNextTableGoesOn) {
  // Adding a NOT NULL column without a default to a table that holds rows is refused.
  Exec("CREATE TABLE t_block (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
       "\"updateTime\" timestamptz NOT NULL, deleted_at timestamptz, effect jsonb NOT NULL DEFAULT '[]')");
  Exec("INSERT INTO t_block (\"createTime\", \"updateTime\") VALUES (now(), now())");
  const auto before = Columns("t_block");

  auto outcomes = Run({{&ormtest::Block::Fields(), "t_block"}, {&ormtest::Carrier::Fields(), "t_carrier"}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].state, State::kFailed);
  EXPECT_NE(outcomes[0].error.Message().find("contains null values"), std::string::npos) << outcomes[0].error.Message();
  EXPECT_EQ(Columns("t_block"), before) << "no comment or column of the failed table was kept";
  EXPECT_EQ(Indexes("t_block").size(), 1u) << "only the key";
  EXPECT_EQ(outcomes[1].state, State::kCreated) << outcomes[1].error.Message();
}

TEST_F(MigratePgTest, TimeDefaultFollowsTheDayAndIsTheZonesMidnight) {
  const auto& fields = ormtest::Everything::Fields();
  ASSERT_EQ(RunOne(fields, "t_everything", Yesterday()).state, State::kCreated);
  TableOutcome o = RunOne(fields, "t_everything", Today());
  ASSERT_EQ(o.state, State::kUpdated) << o.error.Message();
  EXPECT_EQ(o.statements, (std::vector<std::string>{"ALTER TABLE \"t_everything\" ALTER COLUMN \"expire\" SET DEFAULT "
                                                    "'2026-12-16 00:00:00+08:00'"}));
  EXPECT_EQ(RunOne(fields, "t_everything", Today()).state, State::kUnchanged);
  // A row inserted from a session in another zone gets Shanghai's midnight.
  Exec("SET TIME ZONE 'America/New_York'");
  Exec("INSERT INTO t_everything (\"createTime\", \"updateTime\", \"when\", color) VALUES (now(), now(), now(), '{}')");
  EXPECT_EQ(Column0("SELECT to_char(expire AT TIME ZONE 'Asia/Shanghai', 'YYYY-MM-DD HH24:MI:SS') FROM t_everything"),
            std::vector<std::string>{"2026-12-16 00:00:00"});
}

TEST_F(MigratePgTest, NamesTakenByOtherRelationsAreErrors) {
  Exec("CREATE TABLE other (x int)");
  Exec("CREATE INDEX idx_pair ON other (x)");
  Exec("CREATE SEQUENCE t_view_like");
  TableOutcome o = RunOne(ormtest::Everything::Fields(), "t_everything");
  EXPECT_EQ(o.state, State::kFailed);
  EXPECT_NE(o.error.Message().find("index name \"idx_pair\" is already used by another relation"), std::string::npos)
      << o.error.Message();
  o = RunOne(ormtest::Block::Fields(), "t_view_like");
  EXPECT_EQ(o.state, State::kFailed);
  EXPECT_NE(o.error.Message().find("exists and is not a table"), std::string::npos) << o.error.Message();
}

TEST_F(MigratePgTest, ConcurrentRunsCreateEachTableExactlyOnce) {
  constexpr int kRuns = 4;
  std::vector<std::vector<TableOutcome>> outcomes(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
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
      EXPECT_NE(run[table].state, State::kUpdated);
      created += run[table].state == State::kCreated;
    }
    EXPECT_EQ(created, 1) << "table " << table;
  }
}

TEST_F(MigratePgTest, ATableLockedByAnotherSessionFailsInsteadOfHanging) {
  ASSERT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kCreated);
  Exec("ALTER TABLE t_block DROP COLUMN effect");
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  base::Error held = holder->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"LOCK TABLE t_block IN ACCESS EXCLUSIVE MODE"})) return e;
    auto run = orm::MigrationRun::Open(db_, {.tableLockTimeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    auto schema = orm::BuildSchema(ormtest::Block::Fields(), "t_block", Today());
    TableOutcome o = (*run)->Migrate(*schema);
    EXPECT_EQ(o.state, State::kFailed);
    EXPECT_NE(o.error.Message().find("lock timeout"), std::string::npos) << o.error.Message();
    return {};
  });
  EXPECT_FALSE(held);
  EXPECT_EQ(RunOne(ormtest::Block::Fields(), "t_block").state, State::kUpdated) << "once the lock is gone";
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
  ASSERT_EQ((*run)->Migrate(*first).state, State::kCreated);
  Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
       "AND pid <> pg_backend_pid()");
  auto other = orm::MigrationRun::Open(db_, {.lockWait = std::chrono::seconds(10)});
  ASSERT_TRUE(other.ok()) << "the lock went with the session: " << other.error().Message();

  for (const char* table : {"t_lost_1", "t_lost_2", "t_lost_3", "t_lost_4"}) {
    auto schema = orm::BuildSchema(ormtest::Carrier::Fields(), table, Today());
    TableOutcome o = (*run)->Migrate(*schema);
    EXPECT_EQ(o.state, State::kFailed) << table;
    EXPECT_NE(o.error.Message().find("lost the database session that held the migration lock"), std::string::npos)
        << o.error.Message();
    // The first to find out says how: the client library's own text would not.
    EXPECT_NE(o.error.Message().find("lost the connection to the database: "), std::string::npos)
        << o.error.Message();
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
  auto second = orm::MigrationRun::Open(db_, {.lockWait = std::chrono::milliseconds(200)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "another migration of this database still runs after 200ms");
  (*first)->Close();
  EXPECT_TRUE(orm::MigrationRun::Open(db_, {.lockWait = std::chrono::milliseconds(200)}).ok());
  auto plan = orm::MigrationRun::Open(db_, {.planOnly = true});
  EXPECT_TRUE(plan.ok()) << "a plan takes no lock";
}

}  // namespace
