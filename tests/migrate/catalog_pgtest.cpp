// What config-migrate leaves in an empty database, compared through the catalog with the same
// database built from the hand-written listing of the 29 tables (tests/model/expected_tables.sql,
// written from the tables' descriptions): columns in order with type, nullability, default and
// comment; indexes with names, uniqueness and columns; primary keys.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/support/schema_listing.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

// Midnight of today in Asia/Shanghai, as the listing writes time defaults.
std::string TodaysMidnight() {
  // Shifting by 8 hours and then formatting as UTC gives the date in Shanghai without touching TZ:
  // 17:00 UTC is already 01:00 of the next day there. The fixed offset holds because the zone has
  // no daylight saving time.
  time_t now = time(nullptr) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d 00:00:00+08:00", &tm);
  return buf;
}

// Runs config-migrate on `db`; true when every table succeeded.
bool Migrate(const testsupport::ScratchDatabase& db) {
  testsupport::TempDir dir;
  const auto& f = db.fields();
  // The password is quoted so that YAML keeps one made of digits as a string.
  dir.Write("config.yaml", "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") + "\n    port: " +
                               f.at("port") + "\n    user: " + f.at("user") + "\n    pass: \"" + f.at("password") +
                               "\"\n    name: " + f.at("dbname") + "\n");
  testsupport::RunSpec spec{testsupport::BinPath("config-migrate"), {}};
  spec.workdir = dir.path();
  // Keeps these two variables in the caller's environment from steering the program to a
  // configuration other than the one just written.
  spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
  spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
  auto r = testsupport::Run(spec);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; the
  // callers stop on the false result instead.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.status == 0;
}

TEST(CatalogTest, MigratedTablesMatchTheHandWrittenListing) {
  auto migrated = testsupport::ScratchDatabase::Create();
  if (!migrated) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  // The first Create() has shown that a server is configured, so a failure here is an error and no
  // reason to skip.
  auto expected = testsupport::ScratchDatabase::Create();
  ASSERT_TRUE(expected);
  ASSERT_TRUE(Migrate(*migrated));

  std::stringstream listing;
  listing << std::ifstream(KWIL_SOURCE_DIR "/tests/model/expected_tables.sql").rdbuf();
  std::string sql = listing.str();
  ASSERT_FALSE(sql.empty());
  // The listing was written with one fixed day, while the migration uses the midnight of the day
  // it runs, so the date is brought up to today before the two are compared.
  const std::string listed = "2026-12-16 00:00:00+08:00", today = TodaysMidnight();
  // The search goes on behind the inserted text. Otherwise the loop would not end on the day when
  // `today` equals `listed`.
  for (size_t at = sql.find(listed); at != std::string::npos; at = sql.find(listed, at + today.size())) {
    sql.replace(at, listed.size(), today);
  }
  auto build = expected->Connect();
  ASSERT_TRUE(build);
  ASSERT_FALSE(build->Exec({sql, "expected tables"}));

  auto a = migrated->Connect();
  auto b = expected->Connect();
  ASSERT_TRUE(a && b);
  // Both databases are read by the same function, so a difference comes from the tables and not
  // from how they were read.
  auto got = testsupport::ListSchema(*a), want = testsupport::ListSchema(*b);
  ASSERT_TRUE(got.ok() && want.ok());
  // Checked apart from the comparison, since two listings that lack the same table would still be
  // equal.
  EXPECT_EQ(want->size(), 29u) << "the listing describes the 27 tables and the two of releases";
  EXPECT_EQ(*got, *want);
}

TEST(CatalogTest, RowsGetTheDefaultsAndTheUniqueIndexesHold) {
  auto scratch = testsupport::ScratchDatabase::Create();
  if (!scratch) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  ASSERT_TRUE(Migrate(*scratch));
  auto db = scratch->Connect();
  ASSERT_TRUE(db);
  const std::string base = "\"createTime\", \"updateTime\"";
  const std::string now2 = "now(), now()";
  struct Case {
    std::string sql;
    // Text that the error message must contain: the name of the violated index, the missing
    // column, or the type that is too short.
    const char* refusal;  // nullptr: accepted
  };
  // Order matters, as a refused row collides with one accepted earlier. The first config_sign_in
  // row takes sign_type 1 and stage_days 1 by default, so the second, with another cdk_id, hits
  // the index on that pair; the third avoids it with stage_days 7 and hits the one on cdk_id. An
  // explicit tower_level 0 is refused in config_tower_1 because the row before it got 0 by
  // default, yet config_tower_110 accepts it, being a table of its own. The code of 17 characters
  // is one over the column's limit.
  const Case cases[] = {
      {"INSERT INTO config_gift_cdk (" + base + ", cdk_code, valid_end_time) VALUES (" + now2 + ", 'AAAAbbbbCCCCdddd', now())", nullptr},
      {"INSERT INTO config_gift_cdk (" + base + ", cdk_code, valid_end_time) VALUES (" + now2 + ", 'AAAAbbbbCCCCdddd', now())", "idx_config_gift_cdk_cdk_code"},
      {"INSERT INTO config_gift_cdk (" + base + ", cdk_code) VALUES (" + now2 + ", 'B')", "valid_end_time"},
      {"INSERT INTO config_gift_cdk (" + base + ", cdk_code, valid_end_time) VALUES (" + now2 + ", 'SEVENTEEN-CHARS-X', now())", "character varying(16)"},
      {"INSERT INTO config_sign_in (" + base + ", cdk_id) VALUES (" + now2 + ", 1)", nullptr},
      {"INSERT INTO config_sign_in (" + base + ", cdk_id) VALUES (" + now2 + ", 2)", "idx_sign_type_stage"},
      {"INSERT INTO config_sign_in (" + base + ", cdk_id, stage_days) VALUES (" + now2 + ", 1, 7)", "idx_config_sign_in_cdk_id"},
      {"INSERT INTO config_tower_1 (" + base + ") VALUES (" + now2 + ")", nullptr},
      {"INSERT INTO config_tower_1 (" + base + ", tower_level) VALUES (" + now2 + ", 0)", "idx_config_tower_1_tower_level"},
      {"INSERT INTO config_tower_110 (" + base + ", tower_level) VALUES (" + now2 + ", 0)", nullptr},
      {"INSERT INTO config_shop (" + base + ", product_id) VALUES (" + now2 + ", 9)", nullptr},
      {"INSERT INTO config_shop (" + base + ", product_id) VALUES (" + now2 + ", 9)", "idx_config_shop_product_id"},
      {"INSERT INTO config_fight_rule (" + base + ", rule_idx) VALUES (" + now2 + ", 300)", nullptr},
      {"INSERT INTO config_fight_rule (" + base + ", rule_idx) VALUES (" + now2 + ", 300)", "idx_rule_idx"},
      {"INSERT INTO server_list (" + base + ") VALUES (" + now2 + "), (" + now2 + ")", nullptr},
      {"INSERT INTO server_list (" + base + ", online_id) VALUES (" + now2 + ", 5), (" + now2 + ", 5)", "idx_server_list_online_id"},
      {"INSERT INTO dict_info (" + base + ", \"typeId\", name, ordernum, value) VALUES (" + now2 + ", 404, 'n', 1, 2)", nullptr},
      {"INSERT INTO dict_info (" + base + ", \"typeId\", ordernum, value) VALUES (" + now2 + ", 1, 1, 2)", "\"name\""},
      {"INSERT INTO config_task (" + base + ", task_id) VALUES (" + now2 + ", 1)", nullptr},
  };
  for (const Case& c : cases) {
    base::Error err = db->Exec({c.sql, "case"});
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << c.sql << ": " << err.Message();
    } else {
      // ASSERT, so that the message is not read from an error that is not there.
      ASSERT_TRUE(err) << c.sql;
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
    }
  }
  // Reads the first column of the first row. SQL NULL becomes "NULL" and a failed or empty read
  // "?", so either shows up as a plain mismatch.
  auto one = [&](const std::string& sql) {
    auto rows = db->Rows({sql, "read"});
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("NULL") : "?";
  };
  // Only one insert into this table was accepted, so no WHERE is needed. concat_ws skips NULLs
  // together with their separator; the bar at the end therefore shows that remark is an empty
  // string and not NULL.
  EXPECT_EQ(one("SELECT concat_ws('|', type, exchange_remain_count, item_reward_ids, elf_reward_ids, "
                "title_reward_ids, bind_user_id, remark) FROM config_gift_cdk"),
            "0|1|[]|[]|0|0|");
  EXPECT_EQ(one("SELECT sign_type || '|' || stage_days FROM config_sign_in"), "1|1");
  EXPECT_EQ(one("SELECT is_acceptable || '|' || elf_reward_ids || '|' || skin_ids FROM config_task"), "1|0|[]");
  // Joining with || gives NULL as soon as one part is NULL, so coalesce spells it out for each
  // column.
  EXPECT_EQ(one("SELECT coalesce(remark, 'NULL') || '|' || coalesce(\"parentId\"::text, 'NULL') FROM dict_info"),
            "NULL|NULL");
  // The inner AT TIME ZONE gives Shanghai wall time, date_trunc cuts it to midnight, and the outer
  // one turns it back into an instant. The 2 are the rows of the accepted insert; the refused pair
  // left none, since a statement fails as a whole.
  EXPECT_EQ(one("SELECT count(*) FROM server_list WHERE expire_time = date_trunc('day', now() AT TIME ZONE "
                "'Asia/Shanghai') AT TIME ZONE 'Asia/Shanghai'"),
            "2")
      << "a server row takes midnight of the migration's day in Asia/Shanghai";
}

}  // namespace
