// config-data end to end: each test migrates a scratch database of the test server with
// config-migrate and runs config-data against it; the interrupt test runs a server of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/format.h"
#include "platform/orm/fields.h"
#include "tests/support/own_postgres.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"
#include "modules/config/data/tables.h"

namespace configdata {
namespace {

using testsupport::RunResult;
using testsupport::RunSpec;

// A tool run in `folder`, whose configuration names the test's database.
RunSpec ToolSpec(const std::string& folder, const std::string& program, std::vector<std::string> args) {
  RunSpec spec{testsupport::BinPath(program), std::move(args)};
  spec.workdir = folder;
  // The two configuration variables get nullopt instead of a path, which leaves the tool with the
  // config.yaml of its working folder, where the tests write the database's settings.
  spec.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
  return spec;
}

// Reads in binary mode, so comparing two results compares the files byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Rows(const std::vector<std::string>& rows) {
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) out += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  return out + "]\n";
}

// Built once, on first use, and shared by the tests after that. The time zone is set before
// AllTables runs and stays set for the rest of the process; tzset() makes the C library take up
// the new value. A failure ends the whole test program, so callers need not check for one.
const std::vector<TableSpec>& Tables() {
  static const std::vector<TableSpec> tables = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto t = AllTables(std::chrono::system_clock::now());
    if (!t.ok()) std::abort();
    return std::move(*t);
  }();
  return tables;
}

// `column` is an index into t.columns. A column that is just one part of a key of several columns
// counts too, which is stricter than the key itself demands: the generated rows then differ in
// each part.
bool InUniqueKey(const TableSpec& t, size_t column) {
  for (const auto& key : t.uniqueKeys) {
    if (std::find(key.begin(), key.end(), column) != key.end()) return true;
  }
  return false;
}

// Row k (0 to 2) of table `t`, using every kind of column: texts with Chinese, quotes,
// backslashes and control characters, times in other zones, lists empty and full, the colour
// filter whole and nearly empty, the bounds of integers, nulls where a column takes them.
// Unique columns get a value of their own per row. Members in `leaveOut` are not given.
std::string GeneratedRow(const TableSpec& t, int k, const std::set<std::string>& leaveOut = {}) {
  orm::Json row = orm::Json::object();
  static const orm::Json matrix = orm::Json::parse("[1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0.25]");
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnSpec& c = t.columns[i];
    if (leaveOut.count(c.member) > 0) continue;
    // A primary key is never given a null, even where its notNull flag is not set.
    const bool nullable = !c.schema.notNull && !c.schema.primaryKey;
    const bool unique = InUniqueKey(t, i) || c.schema.primaryKey;
    orm::Json v;
    switch (c.storage) {
      case Storage::kInteger:
        if (c.column == "id") {
          // Rows 0, 1 and 2 get the ids 1, 11 and 21. The gaps show that ids are stored as given
          // and not handed out by the sequence, and 21 is the id the sequence check of the round
          // trip counts on from.
          v = 10 * k + 1;
        } else if (unique) {
          // Gives 300, 301 and 302, which stay distinct only where the column's largest value is
          // at least 302; a smaller maximum would cut them down to the same number.
          v = std::min<int64_t>(c.max, 300 + k);
        } else {
          // Row 1 takes the lowest value the column allows and row 2 the highest, so both ends of
          // the range make the round trip.
          v = k == 0 ? std::min<int64_t>(c.max, 7) : k == 1 ? c.min : c.max;
        }
        break;
      case Storage::kText:
        if (unique) {
          // The row number makes the text unique and the x's fill it to the column's limit: a
          // limit of 16 gives U0 and 14 x's. With no limit (0) the text is five characters long.
          v = "U" + std::to_string(k) + std::string(c.maxChars > 2 ? c.maxChars - 2 : 3, 'x');
        } else if (k == 0) {
          v = "中\"'\\\t\n/";
        } else if (k == 1) {
          v = nullable ? orm::Json(nullptr) : orm::Json("");
        } else {
          std::string s;
          // The limit counts characters, not bytes: this character takes three bytes in UTF-8, so
          // a column of 512 characters gets 1536 bytes and must still accept them. A column with
          // no limit gets 300 characters.
          for (size_t n = 0; n < (c.maxChars > 0 ? c.maxChars : 300); ++n) s += "字";
          v = s;
        }
        break;
      case Storage::kTime:
        // The three rows write times in different ways: UTC with whole seconds, microseconds at
        // -05:00, and half a second at +08:00. The second is 2026-07-01T04:59:59.123456Z, so
        // converting it moves the day and the month; the third is 1999-12-31T08:00:00.5Z.
        v = k == 0 ? orm::Json("2026-01-02T03:04:05Z")
                   : k == 1 ? (nullable ? orm::Json(nullptr) : orm::Json("2026-06-30T23:59:59.123456-05:00"))
                            : orm::Json("1999-12-31T16:00:00.5+08:00");
        break;
      case Storage::kDecimal: v = k == 0 ? 1.25 : k == 1 ? -3.5 : 9999.99; break;
      case Storage::kBool: v = k == 0; break;
      case Storage::kJson:
        // A JSON column whose field is a record gets the colour filter: whole in row 0, and with
        // nothing but its matrix in rows 1 and 2. Other JSON columns hold lists and fall through
        // to the case below.
        if (c.field->type.kind == orm::Kind::kRecord) {
          v = k == 0 ? orm::Json{{"color", 16711680}, {"alpha", 0.5}, {"blurX", 4}, {"blurY", 255}, {"strength", 2},
                                 {"quality", 3}, {"inner", true}, {"knockout", true}, {"matrix", matrix}, {"level", 1}}
                     : orm::Json{{"matrix", matrix}};
          break;
        }
        [[fallthrough]];
      case Storage::kArray:
      case Storage::kListText:
        // A list kept as text gets an empty list in row 1 even where its column is nullable; the
        // other kinds of list get null there. Row 2 puts the largest element value beside 0.
        v = k == 0 ? orm::Json::parse("[1,2,3]")
                   : k == 1 ? (nullable && c.storage != Storage::kListText ? orm::Json(nullptr) : orm::Json::array())
                            : orm::Json::array({c.max, 0});
        break;
    }
    row[c.member] = v;
  }
  // Without an indent, dump() writes a single line and escapes the tab and the newline of the text
  // above, which keeps the row on one line as Rows() needs.
  return row.dump();
}

// Gives each test a migrated scratch database and a temporary folder whose config.yaml names it.
// The tools run as child processes in that folder, while db_ looks at the same database directly
// to check what they did. Tests share no rows, so each can count on empty tables at its start.
class ConfigDataTest : public ::testing::Test {
 protected:
  // config.yaml must be in place before config-migrate runs, since the tool finds the database
  // through it. A skip or a failed ASSERT here keeps the test body from running, so the bodies may
  // use scratch_ and db_ without checking them.
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    dir_.Write("config.yaml", scratch_->ConfigYaml());
    db_ = scratch_->Connect();
    ASSERT_NE(db_, nullptr);
    RunResult r = Tool("config-migrate", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunSpec Spec(const std::string& program, std::vector<std::string> args) const {
    return ToolSpec(dir_.path(), program, std::move(args));
  }
  RunResult Tool(const std::string& program, std::vector<std::string> args) const {
    return testsupport::Run(Spec(program, std::move(args)));
  }
  RunResult Data(std::vector<std::string> args) const { return Tool("config-data", std::move(args)); }
  // The tools are given folder names relative to dir_, where they run. The test process runs
  // elsewhere and needs the full path to read or inspect the same files.
  std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }
  // Returns the first column of the first row as text: a boolean comes back as "t", a null as
  // "NULL". A query that fails or finds no row gives an empty string; the failure is also
  // recorded, and the test goes on.
  std::string Value(const std::string& sql) {
    auto rows = db_->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Message());
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("NULL") : "";
  }
  // Every generated row of every table, as files in `folder`.
  void WriteAllTables(const std::string& folder) {
    dir_.Mkdir(folder);
    for (const TableSpec& t : Tables()) {
      std::vector<std::string> rows;
      for (int k = 0; k < 3; ++k) {
        // Dictionary entries may leave remark and parent out; a row may leave its times out.
        std::set<std::string> leaveOut;
        if (t.table == "dict_info" && k == 0) leaveOut = {"remark", "parentId"};
        // Naming a member that a table does not have is harmless, since GeneratedRow only looks up
        // the table's own columns in this set.
        if (k == 1) leaveOut.insert({"createTime", "updateTime"});
        rows.push_back(GeneratedRow(t, k, leaveOut));
      }
      dir_.Write(folder + "/" + t.FileName(), Rows(rows));
    }
  }

  // The order of these members matters, because they are destroyed in reverse: db_ lets go of its
  // connection first, then the folder is removed, and the scratch database goes last.
  std::optional<testsupport::ScratchDatabase> scratch_;
  testsupport::TempDir dir_;
  std::shared_ptr<orm::DB> db_;
};

// Follows three rows of each table from files into a database, out again twice, and then through a
// second database. Equal bytes from two exports show that row order and formatting are fixed;
// equal bytes from the second database show that import loses nothing that export writes.
TEST_F(ConfigDataTest, AllTablesRoundTripAndExportsAreByteIdentical) {
  WriteAllTables("in");
  RunResult plan = Data({"import", "in", "--plan", "--exit-code"});
  // With --plan and --exit-code, status 4 means there are changes to make and 0 means there are
  // none. Both are distinct from 1, which the tool gives for faults.
  ASSERT_EQ(plan.status, 4) << plan.err;
  for (const TableSpec& t : Tables()) {
    EXPECT_NE(plan.out.find(t.table + ": 3 to insert, 0 to update, 0 to delete, 0 unchanged\n"), std::string::npos)
        << t.table << "\n" << plan.out;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM config_shop"), "0") << "a plan changes nothing";

  RunResult applied = Data({"import", "in"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("config_boss: 3 inserted, 0 updated, 0 deleted, 0 unchanged"), std::string::npos)
      << applied.out;
  // The files' values are what is stored: planning them again finds nothing to do (times are
  // compared as instants, whatever their zone).
  RunResult again = Data({"import", "in", "--plan", "--exit-code"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;

  ASSERT_EQ(Data({"export", "a"}).status, 0);
  RunResult twice = Data({"export", "b"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_NE(twice.out.find("config_shiny.json: 3 rows"), std::string::npos) << twice.out;
  for (const TableSpec& t : Tables()) {
    EXPECT_EQ(ReadFile(Path("a/" + t.FileName())), ReadFile(Path("b/" + t.FileName()))) << t.table;
  }

  // Into a second database, and out again: the same bytes.
  auto second = testsupport::ScratchDatabase::Create();
  ASSERT_TRUE(second);
  testsupport::TempDir other;
  other.Write("config.yaml", second->ConfigYaml());
  // Without the recursive option, copy() takes just the files directly inside the folder, which is
  // enough for the flat folder an export writes.
  std::filesystem::copy(Path("a"), other.path() + "/a");
  auto inOther = [&](std::vector<std::string> args) {
    return testsupport::Run(ToolSpec(other.path(), "config-data", std::move(args)));
  };
  // The second database is as empty as the first was and needs its tables before anything can be
  // imported.
  ASSERT_EQ(testsupport::Run(ToolSpec(other.path(), "config-migrate", {})).status, 0);
  RunResult imported = inOther({"import", "a"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_EQ(inOther({"export", "c"}).status, 0);
  for (const TableSpec& t : Tables()) {
    const std::string a = ReadFile(Path("a/" + t.FileName()));
    EXPECT_EQ(a, ReadFile(other.path() + "/c/" + t.FileName())) << t.table;
    // Each exported row is the record's JSON form: read into the record and written back, its
    // members come out the same (the first generated row holds no null).
    const orm::Json rows = orm::Json::parse(a);
    ASSERT_EQ(rows.size(), 3u) << t.table;
    std::shared_ptr<void> record = t.make();
    // ReadRecord gives back an error or nothing, so a false result means the row was read.
    ASSERT_FALSE(orm::codec::ReadRecord(*t.fields, record.get(), rows[0])) << t.table;
    orm::Json written;
    orm::codec::WriteRecord(*t.fields, record.get(), written);
    for (const auto& [member, value] : written.items()) {
      // Compares the members that both forms have; a member the record writes but the exported row
      // lacks is passed over.
      if (rows[0].contains(member)) {
        EXPECT_EQ(rows[0][member], value) << t.table << "." << member;
      }
    }
  }
  // The id sequences went past the largest id written.
  EXPECT_EQ(Value("SELECT nextval(pg_get_serial_sequence('\"config_shop\"', 'id'))"), "22");
}

// The steps build on one another in a single database, so their order matters. The table goes from
// ids 1 and 2, to 1, 2 and 3 once the changed file is imported, to 1 and 3 after the prune, and
// later steps change those two rows.
TEST_F(ConfigDataTest, PlanListsTheChangesAndApplyMakesThemPruneOnlyWhenAsked) {
  const std::string row1 = R"({"id":1,"createTime":"2026-01-02T03:04:05Z","updateTime":"2026-01-02T03:04:05Z","product_id":101,"lumodou_price":5})";
  const std::string row2 = R"({"id":2,"createTime":"2026-01-02T03:04:05Z","updateTime":"2026-01-02T03:04:05Z","product_id":102,"remark":"a"})";
  dir_.Mkdir("d");
  dir_.Write("d/config_shop.json", Rows({row1, row2}));
  ASSERT_EQ(Data({"import", "d", "--tables", "config_shop"}).status, 0);

  // id 1 changes its price, id 2 goes, id 3 comes (without times: those of the import).
  std::string changed = row1;
  const std::string price = "\"lumodou_price\":5";
  // Only the price changes in the text. The row keeps the updateTime it was first imported with,
  // which is why the plan below lists a single difference for id 1.
  changed.replace(changed.find(price), price.size(), "\"lumodou_price\":7");
  const std::string row3 = R"({"id":3,"product_id":103,"remark":"新"})";
  dir_.Write("d/config_shop.json", Rows({changed, row3}));
  RunResult plan = Data({"import", "d", "--tables", "config_shop", "--plan", "--exit-code"});
  EXPECT_EQ(plan.status, 4) << plan.err;
  // The whole output is compared, so this also fixes the order of the lines by id and rules out
  // any line for a column that did not change.
  EXPECT_EQ(plan.out,
            "config_shop: update id=1: lumodou_price 5 -> 7\n"
            "config_shop: keep id=2 (only in the database)\n"
            "config_shop: insert id=3\n"
            "config_shop: 1 to insert, 1 to update, 0 to delete, 0 unchanged, 1 only in the database (kept; --prune "
            "deletes them)\n");
  // The same files with --prune: id 2 turns from "keep" into "delete", and the summary loses its
  // remark about rows only in the database. Since this is still a plan, the import after it finds
  // id 2 in place.
  RunResult pruned = Data({"import", "d", "--tables", "config_shop", "--plan", "--prune"});
  EXPECT_NE(pruned.out.find("config_shop: delete id=2\n"), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("config_shop: 1 to insert, 1 to update, 1 to delete, 0 unchanged\n"), std::string::npos);

  RunResult kept = Data({"import", "d", "--tables", "config_shop"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "config_shop: 1 inserted, 1 updated, 0 deleted, 0 unchanged, 1 only in the database (kept; "
                      "--prune deletes them)\n");
  // Ids 2 and 3 never gave a price, and an insert stores a member left out as 0 here.
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || lumodou_price, ',' ORDER BY id) FROM config_shop"), "1:7,2:0,3:0");
  // The changed row keeps the update time its file gives; the new one has the import's.
  EXPECT_EQ(Value("SELECT \"updateTime\" = '2026-01-02T03:04:05Z' FROM config_shop WHERE id = 1"), "t");
  // Equal times show that one moment serves for both columns of a new row. The minute's margin
  // allows for the time between the import and this query.
  EXPECT_EQ(Value("SELECT \"createTime\" > now() - interval '1 minute' AND \"createTime\" = \"updateTime\" FROM "
                  "config_shop WHERE id = 3"),
            "t");
  ASSERT_EQ(Data({"import", "d", "--tables", "config_shop", "--prune"}).status, 0);
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM config_shop"), "1,3");

  // A row that leaves updateTime out and changes gets the time of the import; one that does
  // not change keeps its time.
  dir_.Write("d/config_shop.json", Rows({R"({"id":1,"product_id":101,"lumodou_price":8})", row3}));
  RunResult touched = Data({"import", "d", "--tables", "config_shop"});
  ASSERT_EQ(touched.status, 0) << touched.err;
  // The row with id 3 still gives no times and counts as unchanged, so a time left out of the file
  // is not taken for a difference. The row with id 1 differs in its price; it is updated but keeps
  // its old createTime, as the next check shows.
  EXPECT_EQ(touched.out, "config_shop: 0 inserted, 1 updated, 0 deleted, 1 unchanged\n");
  EXPECT_EQ(Value("SELECT \"updateTime\" > now() - interval '1 minute' AND \"createTime\" = '2026-01-02T03:04:05Z' "
                  "FROM config_shop WHERE id = 1"),
            "t");

  // Rows in any order, and unique values moving between rows, are applied alike.
  dir_.Write("d/config_shop.json", Rows({R"({"id":3,"product_id":101})", R"({"id":1,"product_id":103})"}));
  // Ids 1 and 3 trade product_id 101 and 103, which a unique index guards. Writing 103 to id 1
  // while id 3 still holds it would break the index, so the import cannot simply update one row
  // after the other.
  RunResult swapped = Data({"import", "d", "--tables", "config_shop"});
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || product_id, ',' ORDER BY id) FROM config_shop"), "1:103,3:101");
  // The same out of order on one line, as most JSON writers put it.
  dir_.Write("d/config_shop.json", R"([{"id":3,"product_id":103},{"id":1,"product_id":101}])");
  RunResult compact = Data({"import", "d", "--tables", "config_shop"});
  ASSERT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || product_id, ',' ORDER BY id) FROM config_shop"), "1:101,3:103");
}

// Checks first the faults a row has by itself, then those that take several rows or the database's
// own rows, and last how a long list is cut short. Faults go to stderr with status 1 and stdout
// stays empty; one fault is enough to keep the good rows out as well.
TEST_F(ConfigDataTest, InvalidRowsAreAllListedAndNothingIsWritten) {
  dir_.Mkdir("d");
  dir_.Write("d/config_shop.json",
             Rows({R"({"id":1,"product_id":101,"remrak":"x","lumodou_price":3000000000})",
                   R"({"id":1,"product_id":"101","remark":"ok"})",
                   R"({"id":2,"product_type":-1,"remark":"x","remark":"y"})",
                   R"({"id":3,"product_id":103,"jindou_price":null})",
                   R"({"id":4,"product_id":103})",
                   R"({"id":5,"product_id":105,"createTime":"2026-01-02T03:04:05.0000001Z"})",
                   R"("not a row")"}));
  dir_.Write("d/config_gift_cdk.json",
             Rows({R"({"id":1,"cdk_code":"A\u0000","valid_end_time":"2099-01-01T00:00:00Z","remark":")" +
                       std::string(513, 'r') + R"("})",
                   R"({"id":2,"cdk_code":"B","valid_end_time":"soon","item_reward_ids":[1,-1]})"}));
  dir_.Write("d/config_shiny.json",
             Rows({R"({"id":1,"color":{"colour":5,"matrix":[1]}})", R"({"id":2,"color":{"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},"remark":"x"})"}));
  RunResult r = Data({"import", "d", "--tables", "config_shop,config_gift_cdk,config_shiny"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Files are named as the command line names them.
  const std::string shop = "d/config_shop.json";
  const std::string cdk = "d/config_gift_cdk.json";
  const std::string shiny = "d/config_shiny.json";
  for (const std::string& expected : {
           shop + ":2: row 0 (id 1): unknown member \"remrak\" (did you mean \"remark\"?)",
           shop + ":2: row 0 (id 1): lumodou_price: want a whole number from -2147483648 to 2147483647, got 3000000000",
           shop + ": row 0 (id 1, line 2), row 1 (id 1, line 3): id: 1 is in more than one row",
           shop + ":3: row 1 (id 1): product_id: want a whole number from -9223372036854775808 to "
                  "9223372036854775807, got a string",
           shop + ":4: row 2 (id 2): member \"remark\" given twice",
           shop + ":4: row 2 (id 2): product_type: want a whole number from 0 to 4294967295, got -1",
           shop + ":4: row 2 (id 2): product_id: missing; every row must give it",
           shop + ":5: row 3 (id 3): jindou_price: want a signed 32-bit integer, got null (the column cannot be empty)",
           shop + ":7: row 5 (id 5): createTime: the time is finer than a microsecond",
           shop + ":8: row 6: want an object, got a string",
           cdk + ":2: row 0 (id 1): cdk_code: the text holds a NUL character",
           cdk + ":2: row 0 (id 1): remark: the text has 513 characters, more than the column's 512",
           cdk + ":3: row 1 (id 2): valid_end_time: want a time such as",
           cdk + ":3: row 1 (id 2): item_reward_ids: [1]: want a whole number from 0 to 4294967295, got -1",
           shiny + ":2: row 0 (id 1): color: colour: unknown member",
       }) {
    EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
  }
  // The count equals the number of messages listed above, so nothing else may be reported. Rows 3
  // and 4 of config_shop share product_id 103 and that is not among the faults of this run; shared
  // unique values are tested further down, with rows that have no other fault.
  EXPECT_NE(r.err.find("config-data: 15 faults; nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM config_shop) + (SELECT count(*) FROM config_gift_cdk) + "
                  "(SELECT count(*) FROM config_shiny)"),
            "0");

  // Faults that take more than one row: two rows with one id, with one unique value, or with a
  // value a kept row holds.
  ASSERT_FALSE(db_->Exec({"INSERT INTO config_shop (id, product_id, \"createTime\", \"updateTime\") VALUES "
                          "(9, 500, now(), now())"}));
  dir_.Write("d/config_shop.json", Rows({R"({"id":1,"product_id":101})", R"({"id":2,"product_id":101})",
                                         R"({"id":2,"product_id":102})", R"({"id":3,"product_id":500})"}));
  RunResult twins = Data({"import", "d", "--tables", "config_shop"});
  EXPECT_EQ(twins.status, 1);
  // Rows 0 and 1 also share product_id 101 and row 3 asks for 500, but this run is checked only
  // for the shared id.
  EXPECT_NE(twins.err.find(shop + ": row 1 (id 2, line 3), row 2 (id 2, line 4): id: 2 is in more than one row"),
            std::string::npos)
      << twins.err;
  // Apart, out of id order, beside a fault of another kind: still found.
  dir_.Write("d/config_shop.json", R"([{"id":2,"product_id":"x"},{"id":1,"product_id":1},{"id":2,"product_id":2}])");
  RunResult apart = Data({"import", "d", "--tables", "config_shop"});
  EXPECT_EQ(apart.status, 1);
  EXPECT_NE(apart.err.find(shop + ": row 0 (id 2, line 1), row 2 (id 2, line 1): id: 2 is in more than one row"),
            std::string::npos)
      << apart.err;
  // The two faults are the text given as product_id in row 0 and the id it shares with row 2. A
  // row with a bad member therefore still takes part in the comparison of ids.
  EXPECT_NE(apart.err.find("config-data: 2 faults; nothing was changed"), std::string::npos) << apart.err;
  dir_.Write("d/config_shop.json", Rows({R"({"id":1,"product_id":101})", R"({"id":2,"product_id":101})",
                                         R"({"id":3,"product_id":500})"}));
  RunResult unique = Data({"import", "d", "--tables", "config_shop"});
  EXPECT_EQ(unique.status, 1);
  EXPECT_NE(unique.err.find(shop + ": row 0 (id 1, line 2), row 1 (id 2, line 3): product_id: 101 is in more than "
                            "one row (a unique index)"),
            std::string::npos)
      << unique.err;
  EXPECT_NE(unique.err.find(shop + ": row 2 (id 3, line 4): product_id: 500 is held by id 9, a row only the "
                            "database has, which is kept (--prune deletes it)"),
            std::string::npos)
      << unique.err;
  // The one row left is id 9, put in by SQL above; the refused imports added nothing and did not
  // remove it.
  EXPECT_EQ(Value("SELECT count(*) FROM config_shop"), "1");
  // An import relies on the unique indexes: a table without one is refused.
  ASSERT_FALSE(db_->Exec({"DROP INDEX idx_config_shop_product_id"}));
  RunResult unguarded = Data({"import", "d", "--tables", "config_shop"});
  EXPECT_EQ(unguarded.status, 1);
  EXPECT_NE(unguarded.err.find("table config_shop has no unique index idx_config_shop_product_id; run config-migrate "
                               "first"),
            std::string::npos)
      << unguarded.err;
  // Creates the dropped index again, without which the next import would be refused too.
  ASSERT_EQ(Tool("config-migrate", {}).status, 0);
  // With --prune the kept row goes and frees its value.
  dir_.Write("d/config_shop.json", Rows({R"({"id":3,"product_id":500})"}));
  // The row with id 9 has to be gone before id 3 is stored, because both hold product_id 500 and
  // the index allows it once.
  RunResult freed = Data({"import", "d", "--tables", "config_shop", "--prune"});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || product_id, ',') FROM config_shop"), "3:500");

  // A file of bad rows: the first 100 faults, then how many more, and the whole count.
  std::vector<std::string> bad;
  for (int i = 1; i <= 150; ++i) bad.push_back(base::Sprintf(R"({"id":%d,"product_id":"x"})", i));
  dir_.Write("d/config_shop.json", Rows(bad));
  RunResult many = Data({"import", "d", "--tables", "config_shop"});
  EXPECT_EQ(many.status, 1);
  EXPECT_NE(many.err.find(shop + ":101: row 99 (id 100): product_id:"), std::string::npos) << many.err;
  EXPECT_EQ(many.err.find("row 100 (id 101)"), std::string::npos) << many.err;
  EXPECT_NE(many.err.find("\n... and 50 more\nconfig-data: 150 faults; nothing was changed\n"), std::string::npos)
      << many.err;
}

// Puts one unusable thing at the place of config_shop.json and expects both import and lint to
// refuse it with the same message. The cases cover the size and kind of the file, its bytes, its
// JSON and the shape of the whole document.
TEST_F(ConfigDataTest, BadFilesAreRefusedNamingTheFile) {
  struct Case {
    std::string name;
    // Creates whatever the case needs at `path`: a file, a folder, a link, a pipe, or nothing at
    // all.
    std::function<void(const std::string& path)> make;
    std::string message;
  };
  // Returns a function that writes `text` later. The inner lambda holds its own copy, since the
  // parameter is gone by the time the case runs, and binary mode keeps the bytes as they are.
  auto content = [](std::string text) { return [text](const std::string& path) { std::ofstream(path, std::ios::binary) << text; }; };
  const std::string row = R"({"id":1,"product_id":1})";
  // An array and not a pointer, because the text has a NUL in its middle: a string made from a
  // pointer would end there. sizeof counts the closing NUL as well, so the case takes one byte
  // less.
  static const char kNul[] = "[{\"id\":1,\"remark\":\"a\0b\"}]";
  const Case cases[] = {
      {"a gigabyte",
       [](const std::string& path) {
         // The stream is a temporary and closes at the end of this statement, so the bracket is on
         // disk before truncate() stretches the file. The size becomes 2^30 = 1073741824 bytes,
         // the number in the message, though only one byte was written.
         std::ofstream(path) << "[";
         ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
       },
       "is 1073741824 bytes, more than the 512 MiB a table's file may have"},
      {"nested a million deep", content(std::string(1000000, '[') + std::string(1000000, ']')),
       "values nested more than 6 levels deep"},
      {"a row of two megabytes", content("[{\"id\":1,\"remark\":\"" + std::string(2 << 20, 'x') + "\"}]"),
       "row 0 is larger than 1024 KiB"},
      {"a NUL byte in a text", content(std::string(kNul, sizeof kNul - 1)), "a NUL byte, which JSON text cannot hold"},
      {"invalid UTF-8", content("[{\"id\":1,\"remark\":\"\xff\xfe\"}]"), "a text that is not UTF-8"},
      {"invalid UTF-8 outside a text", content("[{\"id\":1}\xc3]"), "a text that is not UTF-8"},
      {"half a character escaped", content(R"([{"id":1,"product_id":1,"remark":"\udc00"}])"),
       "a text with an escape of half a character"},
      {"a raw control character", content("[{\"id\":1,\"remark\":\"a\tb\"}]"), "a text with a control character unescaped"},
      {"1e400", content("[{\"id\":1,\"product_id\":1e400}]"), "a number too large for a double (such as 1e400)"},
      {"an object", content("{\"rows\":[]}"), "the file holds an object, not an array of rows"},
      {"a number", content("5"), "the file holds 5, not an array of rows"},
      {"trailing text", content("[" + row + "] x"), "text after the array of rows"},
      {"truncated", content("[" + row + ","), "the file ends before the array of rows does"},
      {"not JSON", content("[{id:1}]"), "not JSON: Missing a name for object member"},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }, "is a folder, not a file"},
      {"a symbolic link",
       [&](const std::string& path) {
         // The link leads to a file with a valid row, so the refusal can come only from the link
         // itself and not from what it points to.
         const std::string target = path + ".real";
         std::ofstream(target) << "[" << row << "]";
         std::filesystem::create_symlink(target, path);
       },
       "is a symbolic link"},
      {"a pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
      {"missing", [](const std::string&) {}, "no such file"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that a link's target or a folder from one case cannot
    // affect the next.
    testsupport::TempDir files;
    const std::string path = files.path() + "/config_shop.json";
    c.make(path);
    // The pipe has no writer, and opening one for reading normally waits until a writer comes. The
    // tool must look at the kind of file first, or this call would not return.
    RunResult r = Data({"import", files.path(), "--tables", "config_shop"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // lint prints its findings to stdout, where import uses stderr.
    RunResult lint = Data({"lint", files.path(), "--tables", "config_shop"});
    EXPECT_EQ(lint.status, 1) << c.name;
    EXPECT_NE(lint.out.find(c.message), std::string::npos) << c.name << "\n" << lint.out;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM config_shop"), "0");
}

// One of the two tables can be exported and the other cannot, since a folder is in its place. The
// export must find that out before it replaces anything, so the good table's old file has to
// survive the refusal.
TEST_F(ConfigDataTest, ExportReplacesFilesOnlyWhole) {
  ASSERT_FALSE(db_->Exec({"INSERT INTO config_shop (product_id, \"createTime\", \"updateTime\") VALUES (1, now(), now())"}));
  dir_.Mkdir("out");
  dir_.Write("out/config_shop.json", "old");
  dir_.Mkdir("out/config_task.json");  // a folder where a table's file belongs: nothing is replaced
  RunResult refused = Data({"export", "out", "--tables", "config_shop,config_task"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("config_task.json: is a folder"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(Path("out/config_shop.json")), "old");
  // The two entries are config_shop.json and the folder config_task.json; a third would be
  // something the refused export left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("out")), {}), 2) << "a temporary file left";

  RunResult done = Data({"export", "out", "--tables", "config_shop"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(orm::Json::parse(ReadFile(Path("out/config_shop.json"))).size(), 1u);
  struct stat st{};
  ASSERT_EQ(stat(Path("out/config_shop.json").c_str(), &st), 0);
  // The mask drops the bits for the file type. 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the files hold CDK codes and passwords";
}

// Mistakes on the command line give status 2, apart from the 1 for bad data. The folder d is never
// created here, so the arguments must be judged before the folder is opened, or another message
// would come first.
TEST_F(ConfigDataTest, BadUsageIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given (export, import or lint)"},
      {{"copy", "d"}, "unknown command \"copy\""},
      {{"export"}, "export needs a folder"},
      {{"import", "d", "--prune=yes"}, "--prune takes no value"},
      {{"export", "d", "--prune"}, "--prune belongs to import, not to export"},
      {{"import", "d", "--json"}, "--json belongs to lint"},
      {{"import", "d", "--exit-code"}, "--exit-code goes with --plan"},
      {{"import", "d", "--tables", "config_shopp"}, "unknown table \"config_shopp\" (did you mean \"config_shop\"?)"},
      {{"import", "d", "--tables"}, "--tables needs a value"},
      {{"import", "d", "e"}, "unexpected argument \"e\""},
      {{"lint", "--bogus"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    RunResult r = Data(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
  RunResult help = Data({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("config-data import DIR [--plan [--exit-code]] [--prune]"), std::string::npos);
}

// Runs lint over a set of rows without faults, then over the same set with faulty rows added. Each
// set is checked first as files and then from the database after an import, so both sources have
// to lead to the same findings.
TEST_F(ConfigDataTest, LintFindsEachFaultAndNothingInACleanDatabase) {
  // A clean set of rows: every reference names a row, the constants are named, the script
  // defines its hook.
  const char* kClean[][2] = {
      {"config_map", R"({"id":1,"map_id":10})"},
      {"config_fight_rule", R"({"id":1,"rule_idx":300})"},
      {"config_boss", R"({"id":1,"mon_id":1,"lv":1,"map_id":10,"rule":[300],"script":"function hookAction(ctx) { return true; }"})"},
      {"config_gift_item", R"({"id":4,"item_min_count":1,"item_max_count":2})"},
      {"config_gift_cdk", R"({"id":1,"cdk_code":"ABCDEFGHJKLMNPQR","valid_end_time":"2099-01-01T00:00:00Z","item_reward_ids":[4]})"},
      {"config_sign_in", R"({"id":1,"sign_type":2,"stage_days":7,"cdk_id":1})"},
      {"config_map_model", R"({"id":1,"map_id":10,"model_type":1,"direction":7})"},
      {"config_shiny", R"({"id":1,"color":{"color":255,"quality":1,"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})"},
      {"config_tower_1", R"({"id":1,"boss_ids":[1]})"},
      {"config_task", R"({"id":1,"task_id":5,"parent_task_id":0})"},
      {"dict_type", R"({"id":1,"name":"t","key":"k"})"},
      {"dict_info", R"({"id":1,"typeId":1,"name":"n","ordernum":1,"value":1})"},
  };
  dir_.Mkdir("clean");
  std::string tables;
  // Writes one file per table and joins the table names with commas. The list is then passed to
  // --tables, which keeps lint and import to the tables that have a file in the folder.
  for (const auto& [table, row] : kClean) {
    dir_.Write(std::string("clean/") + table + ".json", Rows({row}));
    tables += (tables.empty() ? "" : ",") + std::string(table);
  }
  RunResult clean = Data({"lint", "clean", "--tables", tables});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");
  ASSERT_EQ(Data({"import", "clean", "--tables", tables}).status, 0);
  // With no folder given, lint reads the database, and with no --tables it is not held to the list
  // used above.
  RunResult cleanDb = Data({"lint"});
  EXPECT_EQ(cleanDb.status, 0) << cleanDb.out << cleanDb.err;
  EXPECT_EQ(cleanDb.out, "");

  // Each check with a fault of its own.
  struct Case {
    // `finding` is searched for within the output, so it may be just the start of a line, as with
    // the script that does not compile, where the parser's own words follow.
    std::string table, row, finding;
  };
  // One fault per row.
  const Case cases[] = {
      {"config_gift_cdk", R"({"id":2,"cdk_code":"ABCDEFGHJKLMNPQS","valid_end_time":"2099-01-01T00:00:00Z","type":5})",
       "error: config_gift_cdk id=2 type: 5 is not a CDK type (CDKTypeReward 0, CDKTypeServerNaming 1)"},
      {"config_gift_cdk", R"({"id":3,"cdk_code":"ABC-0O1I","valid_end_time":"2099-01-01T00:00:00Z"})",
       "error: config_gift_cdk id=3 cdk_code: \"ABC-0O1I\" is not a CDK code: 16 characters of the code alphabet"},
      {"config_gift_cdk", R"({"id":4,"cdk_code":"ABCDEFGHJKLMNPQT","valid_end_time":"2099-01-01T00:00:00Z","item_reward_ids":[4,5]})",
       "error: config_gift_cdk id=4 item_reward_ids: 5 names no row of config_gift_item (by id)"},
      {"config_sign_in", R"({"id":2,"sign_type":3,"stage_days":7,"cdk_id":2})",
       "error: config_sign_in id=2 sign_type: 3 is not a sign-in type (SignTypeTotal 1, SignTypeContinuous 2)"},
      {"config_sign_in", R"({"id":3,"sign_type":1,"stage_days":5,"cdk_id":3})",
       "error: config_sign_in id=3 stage_days: 5 is not a sign-in stage length (signStageDays) (0, 1, 3, 7, 14, 30)"},
      {"config_sign_in", R"({"id":4,"sign_type":1,"stage_days":30,"cdk_id":97})",
       "error: config_sign_in id=4 cdk_id: 97 names no row of config_gift_cdk (by id)"},
      {"config_map_model", R"({"id":2,"map_id":10,"model_type":2,"direction":7})",
       "error: config_map_model id=2 model_type: 2 is not a map model type"},
      {"config_map_model", R"({"id":3,"map_id":10,"direction":8})",
       "error: config_map_model id=3 direction: 8 is not a map model direction"},
      {"config_map_model", R"({"id":4,"map_id":11})", "error: config_map_model id=4 map_id: 11 names no row of config_map (by map_id)"},
      {"config_shiny", R"({"id":2,"color":{"color":16777216,"quality":1,"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",
       "error: config_shiny id=2 color.color: 16777216 is outside 0 0 to colorMax 16777215"},
      {"config_shiny", R"({"id":3,"color":{"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",
       "error: config_shiny id=3 color.quality: 0 (left out) is outside qualityMin 1 to qualityMax 3"},
      {"config_tower_1", R"({"id":2,"tower_level":2,"boss_ids":[1,77]})",
       "error: config_tower_1 id=2 boss_ids: 77 names no row of config_boss (by id)"},
      {"config_boss", R"({"id":2,"mon_id":1,"lv":1,"map_id":10,"script":"function hookAction( {"})",
       "error: config_boss id=2 script: compile boss script: boss_hook_action.js: Line 1:"},
      {"config_boss", R"({"id":3,"mon_id":1,"lv":1,"map_id":10,"script":"var x = 1;"})",
       "error: config_boss id=3 script: boss script function not found: hookAction"},
      {"config_boss", R"({"id":4,"mon_id":1,"lv":1,"map_id":10,"script":"useSkill(1); while (true) {}"})",
       "error: config_boss id=4 script: run boss script: time budget exceeded"},
      {"config_boss", R"({"id":5,"mon_id":1,"lv":1,"map_id":10,"rule":[316],"script":"switchPet(2); const HookAction = () => false;"})",
       "error: config_boss id=5 rule: 316 names no row of config_fight_rule (by rule_idx)"},
      {"config_task", R"({"id":2,"task_id":6,"parent_task_id":4})",
       "error: config_task id=2 parent_task_id: 4 names no row of config_task (by task_id)"},
      {"dict_info", R"({"id":2,"typeId":2,"name":"n","ordernum":1,"value":1})",
       "error: dict_info id=2 typeId: 2 names no row of dict_type (by id)"},
      {"dict_info", R"({"id":3,"typeId":1,"name":"n","ordernum":1,"value":1,"parentId":9})",
       "error: dict_info id=3 parentId: 9 names no row of dict_info (by id)"},
  };
  // The clean rows go in first, because the faulty ones lean on them: each faulty boss needs map
  // 10, for example. Faulty rows may serve as targets too. The sign-in with id 2 names CDK 2,
  // whose type is wrong but which exists, so it adds no second finding.
  std::map<std::string, std::vector<std::string>> faulty;
  for (const auto& [table, row] : kClean) faulty[table].push_back(row);
  for (const Case& c : cases) faulty[c.table].push_back(c.row);
  dir_.Mkdir("faulty");
  for (const auto& [table, rows] : faulty) dir_.Write("faulty/" + table + ".json", Rows(rows));
  // These faults lie in what the values mean, not in their form, which is why the same folder can
  // be imported further down. One boss script loops without end, so this call returns only because
  // lint stops a script that uses up its time.
  RunResult files = Data({"lint", "faulty", "--tables", tables});
  EXPECT_EQ(files.status, 1);
  for (const Case& c : cases) EXPECT_NE(files.out.find(c.finding), std::string::npos) << c.finding << "\n" << files.out;
  // One finding per fault, and only those: the findings of the whole set as JSON.
  RunResult json = Data({"lint", "faulty", "--tables", tables, "--json"});
  // The last argument turns exceptions off: output that is not JSON gives a discarded value, and
  // the ASSERT below can then print it.
  const orm::Json findings = orm::Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(findings.is_array()) << json.out;
  EXPECT_EQ(findings.size(), std::size(cases)) << json.out;
  EXPECT_EQ(findings[0]["severity"], "error");
  EXPECT_EQ(findings[0]["file"], "faulty/config_boss.json");

  // The database gives the same findings, and ones the files could not hold: a value outside
  // its field's range.
  ASSERT_EQ(Data({"import", "faulty", "--tables", tables}).status, 0);
  // An import refuses a value outside the field's range, so this one has to be stored by SQL. It
  // goes into the clean CDK, id 1, which has no other finding.
  ASSERT_FALSE(db_->Exec({"UPDATE config_gift_cdk SET title_reward_ids = -1 WHERE id = 1"}));
  RunResult db = Data({"lint"});
  EXPECT_EQ(db.status, 1);
  for (const Case& c : cases) EXPECT_NE(db.out.find(c.finding), std::string::npos) << c.finding << "\n" << db.out;
  EXPECT_NE(db.out.find("error: config_gift_cdk id=1 title_reward_ids: want a whole number from 0 to 4294967295, got -1"),
            std::string::npos)
      << db.out;
}

TEST_F(ConfigDataTest, TwoImportsAtOnceTakeTurns) {
  // The migration lock is held (as a migration would hold it): both imports wait for it, then
  // go one after the other, the second comparing with what the first stored.
  auto holder = scratch_->Connect();
  // An advisory lock of this kind belongs to the session that took it, not to a transaction. It
  // lasts until that session unlocks it or ends, so the unlock below goes through the same holder.
  ASSERT_FALSE(holder->Exec({"SELECT pg_advisory_lock(x'6B77696C2E6D6967'::bigint)"}));
  dir_.Mkdir("a");
  dir_.Mkdir("b");
  dir_.Write("a/config_shop.json", Rows({R"({"id":1,"product_id":1,"remark":"a"})", R"({"id":2,"product_id":2,"remark":"a"})"}));
  dir_.Write("b/config_shop.json", Rows({R"({"id":1,"product_id":1,"remark":"b"})", R"({"id":2,"product_id":2,"remark":"b"})"}));
  testsupport::Child first(Spec("config-data", {"import", "a", "--tables", "config_shop"}));
  testsupport::Child second(Spec("config-data", {"import", "b", "--tables", "config_shop"}));
  // Both children are running by now. The second gives them time to reach the lock, so that the
  // empty table shows they are waiting and have not merely failed to start writing yet.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Value("SELECT count(*) FROM config_shop"), "0") << "an import went ahead without the lock";
  ASSERT_FALSE(holder->Exec({"SELECT pg_advisory_unlock(x'6B77696C2E6D6967'::bigint)"}));
  RunResult a = first.Wait(), b = second.Wait();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  // Each said whom it waited for.
  for (const RunResult* r : {&a, &b}) {
    EXPECT_NE(r->err.find("config-data: waiting for the migration lock, held by process "), std::string::npos) << r->err;
  }
  // Both files have the ids 1 and 2 and differ only in the remark. Whichever import goes first
  // inserts two rows, and the other must see those rows and update them; two sets of inserts would
  // mean it compared with the table as it was before.
  const std::string inserted = "config_shop: 2 inserted, 0 updated, 0 deleted, 0 unchanged\n";
  const std::string updated = "config_shop: 0 inserted, 2 updated, 0 deleted, 0 unchanged\n";
  ASSERT_TRUE((a.out == inserted && b.out == updated) || (a.out == updated && b.out == inserted)) << a.out << b.out;
  // The import that updated came last, so its remark must be in both rows: "a,a" or "b,b". A
  // mixture would mean that the two had overlapped.
  const std::string last = a.out == updated ? "a" : "b";
  EXPECT_EQ(Value("SELECT string_agg(remark, ',' ORDER BY id) FROM config_shop"), last + "," + last);
}

// An import stopped while it applies, by Ctrl-C or by the server going down: nothing of it is
// stored, and a re-run applies it whole.
TEST(ConfigDataInterruptTest, NothingOfAnInterruptedImportIsStored) {
  if (!testsupport::PgTestFields()) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  std::string why;
  // One of the cases kills the server, which would take the databases of other tests down with it
  // if they shared it.
  auto pg = testsupport::OwnPostgres::Create(&why);
  ASSERT_NE(pg, nullptr) << why;
  ASSERT_TRUE(pg->Start().ok()) << pg->Log();
  testsupport::TempDir dir;
  dir.Write("config.yaml", pg->ConfigYaml("postgres"));
  ASSERT_EQ(testsupport::Run(ToolSpec(dir.path(), "config-migrate", {})).status, 0);
  // Two stored rows the import changes, and many new ones.
  auto db = orm::DB::Open(pg->ConnInfo(), {});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The two rows have codes unlike those in the file and no remark, so an update of either one
  // would show in the check after each interruption.
  ASSERT_FALSE((*db)->Exec({"INSERT INTO config_gift_cdk (id, cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                            "VALUES (1, 'AAAAAAAAAAAAAAAA', now(), now(), now()), (2, 'BBBBBBBBBBBBBBBB', now(), now(), now())"}));
  std::vector<std::string> rows;
  // The import has to be long enough for a poll every 20 ms to catch it while it writes, hence the
  // many rows.
  for (int i = 1; i <= 100000; ++i) {
    // One letter, 15 digits and the closing NUL make 17 bytes; i = 42 gives C000000000000042. The
    // number in the code keeps the codes unique.
    char code[17];
    std::snprintf(code, sizeof code, "C%015d", i);
    rows.push_back(base::Sprintf(R"({"id":%d,"cdk_code":"%s","valid_end_time":"2099-01-01T00:00:00Z","remark":"new"})", i, code));
  }
  dir.Write("d/config_gift_cdk.json", Rows(rows));
  const RunSpec spec = ToolSpec(dir.path(), "config-data", {"import", "d", "--tables", "config_gift_cdk"});

  struct Case {
    std::string name;
    std::function<void(const testsupport::Child& tool)> stop;
    // Text that stderr must contain. For the killed server this is just the program's prefix, so
    // the wording of the connection error is left open.
    std::string said;
  };
  const Case cases[] = {
      {"Ctrl-C", [](const testsupport::Child& tool) { ::kill(tool.pid(), SIGINT); },
       "config-data: stopped by signal 2 (Interrupt)"},
      {"the server killed", [&](const testsupport::Child&) { pg->Kill(); }, "config-data: "},
  };
  for (const Case& c : cases) {
    testsupport::Child tool(spec);
    bool applying = false;
    // Polls up to 1500 times with 20 ms between, about half a minute, until the server shows the
    // import's COPY at work. Stopping the tool earlier would prove little, as nothing would have
    // been written yet.
    for (int i = 0; i < 1500 && !applying; ++i) {
      // The polling query cannot count itself, because its own text starts with SELECT and the
      // pattern is tied to the start of the query.
      auto n = (*db)->Rows({"SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY \"config_gift_cdk\"%' AND "
                            "state = 'active'"});
      applying = n.ok() && n->front()[0] == "1";
      if (!applying) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(applying) << c.name << ": the import never wrote to the table";
    c.stop(tool);
    RunResult r = tool.Wait();
    // After Ctrl-C the tool still names the signal and exits with 1, so it must handle SIGINT and
    // not simply die of it.
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing of this import was stored"), std::string::npos) << c.name << "\n" << r.err;

    // True after the case that killed the server. The old connection ended with that server, so a
    // new one is opened once it is up again; later cases and checks use the new one.
    if (!pg->Running()) {
      ASSERT_TRUE(pg->Start().ok()) << pg->Log();
      db = orm::DB::Open(pg->ConnInfo(), {});
      ASSERT_TRUE(db.ok()) << db.error().Message();
    }
    // Puts the whole table into one string, so a single comparison shows that both old rows are
    // unchanged and that none of the new ones is there. The empty part after the last colon is the
    // remark.
    auto before = (*db)->Rows({"SELECT string_agg(id || ':' || cdk_code || ':' || remark, ',' ORDER BY id) FROM config_gift_cdk"});
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->front()[0], "1:AAAAAAAAAAAAAAAA:,2:BBBBBBBBBBBBBBBB:") << c.name;
    // The migration lock went with the stopped import (its session ends a moment after it).
    std::string held;
    // Waits up to about five seconds, with no pause before the first look. The count takes in any
    // advisory lock on the server, which works because no other test uses this one.
    for (int i = 0; i < 250 && held != "0"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto lock = (*db)->Rows({"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"});
      ASSERT_TRUE(lock.ok());
      held = lock->front()[0].value_or("");
    }
    EXPECT_EQ(held, "0") << c.name;
  }

  // The same command as the stopped runs. Of the 100000 rows in the file, ids 1 and 2 exist and
  // are updated, which leaves 99998 to insert; a smaller number would mean that a stopped import
  // had left rows behind.
  RunResult again = testsupport::Run(spec);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "config_gift_cdk: 99998 inserted, 2 updated, 0 deleted, 0 unchanged\n");
  auto after = (*db)->Rows({"SELECT count(*), count(*) FILTER (WHERE remark = 'new') FROM config_gift_cdk"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->front()[0], "100000");
  // As many rows with the new remark as rows in all, so the two old rows were changed along with
  // the inserts.
  EXPECT_EQ(after->front()[1], "100000");
}

}  // namespace
}  // namespace configdata
