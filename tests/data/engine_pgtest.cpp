// The engine through its interface, on a scratch database: the same rows as a file and in
// memory give the same faults and the same change set; a change set's rows are what an apply
// stores; rows handed over one object at a time are checked as the reader checks them; a
// table exported to memory is its file's bytes; a change list touches only its rows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "modules/config/data/change_set.h"
#include "modules/config/data/export.h"
#include "modules/config/data/row_check.h"
#include "tests/data/engine_fixture.h"

namespace configdata {
namespace {

// A plan's outcome, in words that compare whole.
struct Planned {
  ImportResult::Status status = ImportResult::Status::kDone;
  std::vector<std::string> faults;  // FaultText of each
  std::vector<std::string> changes; // ChangeText of each change, then CountsText of each table
  ChangeSet set;
};

std::string Describe(const Planned& p) {
  std::string out;
  for (const std::string& f : p.faults) out += "fault: " + f + "\n";
  for (const std::string& c : p.changes) out += c + "\n";
  return out;
}

class EngineCasesTest : public EngineTest {
 protected:
  // The file form of `table` as stored.
  std::string Exported(const TableSpec& table) {
    std::string out;
    EXPECT_FALSE(db_->Transact([&](orm::Tx& tx) -> base::Error {
      if (base::Error e = BeginSnapshot(tx, "test")) return e;
      auto bytes = ExportTable(tx, table);
      if (!bytes.ok()) return bytes.error();
      out = *bytes;
      return {};
    }));
    return out;
  }
  Planned Plan(const std::vector<TableInput>& inputs, bool prune = false, bool partial = false) {
    ImportOptions options;
    options.plan = true;
    options.prune = prune;
    options.partial = partial;
    Planned p;
    CollectChanges sink(&p.set, 1000);
    ImportResult r = Import(Group(inputs), options, &sink);
    p.status = r.status;
    EXPECT_NE(r.status, ImportResult::Status::kFailed) << r.failure.Message();
    for (const Fault& f : r.faults.kept()) p.faults.push_back(FaultText(f));
    for (const TableChanges& t : p.set.tables) {
      for (const Change& c : t.changes) p.changes.push_back(ChangeText(*t.table, c));
      p.changes.push_back(CountsText(*t.table, t.counts, true));
    }
    return p;
  }
};

TEST_F(EngineCasesTest, FilesAndMemoryGiveTheSameFaultsAndChangeSet) {
  const std::string row1 = R"({"id":1,"createTime":"2026-01-02T03:04:05Z","updateTime":"2026-01-02T03:04:05Z","product_id":101,"lumodou_price":5})";
  const std::string row2 = R"({"id":2,"product_id":102,"remark":"a"})";
  struct Case {
    std::string name;
    std::string table;
    std::vector<std::string> stored;  // applied first
    std::string input;                // the file form given
    bool prune;
    std::vector<std::string> want;    // faults ("fault: ...") and changes, in order
  };
  const std::string shop = "in/config_shop.json";
  const Case cases[] = {
      {"insert, update and keep", "config_shop", {row1, row2},
       RowsText({R"({"id":1,"product_id":101,"lumodou_price":7})", R"({"id":3,"product_id":103})"}), false,
       {"config_shop: update id=1: lumodou_price 5 -> 7",
        "config_shop: keep id=2 (only in the database)", "config_shop: insert id=3",
        "config_shop: 1 to insert, 1 to update, 0 to delete, 0 unchanged, 1 only in the database (kept; --prune "
        "deletes them)"}},
      {"prune deletes", "config_shop", {row1, row2}, RowsText({row1}), true,
       {"config_shop: delete id=2", "config_shop: 0 to insert, 0 to update, 1 to delete, 1 unchanged"}},
      {"rows out of id order", "config_shop", {},
       RowsText({R"({"id":3,"product_id":103})", R"({"id":1,"product_id":101})"}), false,
       {"config_shop: insert id=1", "config_shop: insert id=3",
        "config_shop: 2 to insert, 0 to update, 0 to delete, 0 unchanged"}},
      {"faults of single rows", "config_shop", {},
       RowsText({R"({"id":1,"product_id":101,"remrak":"x"})", R"({"id":2,"product_type":-1})", R"("no row")"}),
       false,
       {"fault: " + shop + ":2: row 0 (id 1): unknown member \"remrak\" (did you mean \"remark\"?)",
        "fault: " + shop + ":3: row 1 (id 2): product_type: want a whole number from 0 to 4294967295, got -1",
        "fault: " + shop + ":3: row 1 (id 2): product_id: missing; every row must give it",
        "fault: " + shop + ":4: row 2: want an object, got a string"}},
      {"faults of several rows", "config_shop", {row1},
       RowsText({R"({"id":2,"product_id":7})", R"({"id":2,"product_id":8})", R"({"id":3,"product_id":101})"}), false,
       {"fault: " + shop + ": row 0 (id 2, line 2), row 1 (id 2, line 3): id: 2 is in more than one row"}},
      {"a unique value held by a kept row", "config_shop", {row1},
       RowsText({R"({"id":3,"product_id":101})"}), false,
       {"fault: " + shop + ": row 0 (id 3, line 2): product_id: 101 is held by id 1, a row only the database has, "
                           "which is kept (--prune deletes it)"}},
      {"a fault of the input as a whole", "config_shop", {}, "[{\"id\":1,\"product_id\":1},", false,
       {"fault: " + shop + ":1: the file ends before the array of rows does (byte 25)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_->Exec({"TRUNCATE " + c.table}));
    if (!c.stored.empty()) {
      ImportResult stored = Apply(c.table, c.stored);
      ASSERT_EQ(stored.status, ImportResult::Status::kDone) << stored.failure.Message();
    }
    const std::string path = dir_.Write(c.table == "config_shop" ? shop : "in/" + c.table + ".json", c.input);
    const TableSpec* t = &EngineTable(c.table);
    // The memory input is named as the file is, so that every text can be compared.
    Planned fromFile = Plan({{t, RowInput::File(path), {}}}, c.prune);
    Planned fromMemory = Plan({{t, MemoryRows(path, c.input), {}}}, c.prune);
    ASSERT_EQ(Describe(fromFile), Describe(fromMemory));
    // The file's path is the test folder's; the cases name it relative to it.
    std::string got = Describe(fromFile);
    for (size_t at; (at = got.find(dir_.path() + "/")) != std::string::npos;) got.erase(at, dir_.path().size() + 1);
    std::string want;
    for (const std::string& w : c.want) want += w + "\n";
    EXPECT_EQ(got, want);
  }
}

TEST_F(EngineCasesTest, AChangeSetsRowsAreWhatTheApplyStoresAndWhatItDeletes) {
  const TableSpec& cdk = EngineTable("config_gift_cdk");
  ASSERT_EQ(Apply("config_gift_cdk", {R"({"id":1,"cdk_code":"AAAAAAAAAAAAAAAA","valid_end_time":"2099-01-01T00:00:00Z"})",
                                      R"({"id":2,"cdk_code":"BBBBBBBBBBBBBBBB","valid_end_time":"2099-01-01T00:00:00Z","remark":"old"})"})
                .status,
            ImportResult::Status::kDone);
  const std::string before = Exported(cdk);
  // id 2 goes, id 3 comes with members left out (defaults and the import's time fill them).
  const std::string input = RowsText({R"({"id":1,"cdk_code":"AAAAAAAAAAAAAAAA","valid_end_time":"2099-01-01T00:00:00Z"})",
                                      R"({"id":3,"cdk_code":"CCCCCCCCCCCCCCCC","valid_end_time":"2099-01-01T00:00:00Z","item_reward_ids":[5]})"});
  Planned plan = Plan({{&cdk, MemoryRows("cdk", input), {}}}, true);
  ASSERT_EQ(plan.set.tables.size(), 1u) << Describe(plan);
  const std::vector<Change>& changes = plan.set.tables[0].changes;
  ASSERT_EQ(changes.size(), 2u) << Describe(plan);
  EXPECT_EQ(changes[0].op, ChangeOp::kDelete);
  EXPECT_NE(before.find(changes[0].row + "\n"), std::string::npos) << changes[0].row << "\n" << before;

  ImportOptions options;
  options.prune = true;
  options.release = {"tester", "apply"};
  ASSERT_EQ(Import(Group({{&cdk, MemoryRows("cdk", input), {}}}), options).status, ImportResult::Status::kDone);
  const std::string after = Exported(cdk);
  // The planned insert is the stored row but for the import's time, which the plan and the
  // apply each take for themselves.
  ASSERT_EQ(changes[1].op, ChangeOp::kInsert);
  const size_t stored = after.find("{\"id\":3,");
  ASSERT_NE(stored, std::string::npos) << after;
  const std::string line = after.substr(stored, after.find('\n', stored) - stored);
  auto withoutTimes = [](std::string row) {
    for (const char* member : {"\"createTime\":\"", "\"updateTime\":\""}) {
      const size_t at = row.find(member);
      if (at != std::string::npos) row.erase(at, row.find('"', at + std::strlen(member)) - at + 1);
    }
    return row;
  };
  EXPECT_EQ(withoutTimes(changes[1].row), withoutTimes(line));
  EXPECT_NE(changes[1].row.find("\"item_reward_ids\":[5],\"elf_reward_ids\":[]"), std::string::npos) << changes[1].row;
}

TEST_F(EngineCasesTest, RowsHandedOverAsObjectsAreCheckedAsTheReaderChecksThem) {
  const TableSpec& shop = EngineTable("config_shop");
  const char* rows[] = {
      R"({"id":1,"product_id":101,"remark":"中"})",
      R"({"id":2,"product_id":"x","remrak":1})",
      R"({"id":3,"product_type":-1,"jindou_price":null})",
      R"({"id":4,"product_id":1,"server_show":{}})",
      R"({"id":5,"product_id":1,"createTime":[[[[[1]]]]]})",
      R"([1,2])",
      R"(7)",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    std::vector<std::string> read;
    auto file = RowFile::Open(dir_.Write("one.json", std::string("[") + text + "]"));
    ASSERT_TRUE(file.ok());
    base::Error err = (*file)->ReadAll(shop, [&](FileRow& row) {
      for (const Fault& f : CheckRow(shop, "x", row)) read.push_back(f.member + ": " + f.reason);
    });
    std::vector<std::string> given;
    for (const Fault& f : CheckRow(shop, "x", RowFromJSON(shop, orm::Json::parse(text)))) {
      given.push_back(f.member + ": " + f.reason);
    }
    if (err) {
      // The reader refuses the nesting as a fault of the input; the object gives it as a fault of its row.
      EXPECT_NE(err.Message().find("nested more than 6 levels"), std::string::npos) << err.Message();
      ASSERT_EQ(given.size(), 1u);
      EXPECT_NE(given[0].find("createTime: values nested more than 6 levels deep"), std::string::npos) << given[0];
      continue;
    }
    EXPECT_EQ(given, read);
  }
}

TEST_F(EngineCasesTest, ATableExportedToMemoryIsItsFilesBytes) {
  ASSERT_EQ(Apply("config_shiny", {R"({"id":1,"color":{"color":255,"quality":1,"matrix":[1,0,0,0,0,0,1,0,0,0,0,0,1,0,0,0,0,0,1,0]},"remark":"中\"x\""})",
                                   R"({"id":2,"color":{"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.5]}})"})
                .status,
            ImportResult::Status::kDone);
  std::vector<const TableSpec*> tables = {&EngineTable("config_shiny"), &EngineTable("config_shop")};
  auto files = ExportFiles(dir_.path() + "/out", {GroupTables{db_, nullptr, tables}});
  ASSERT_TRUE(files.ok()) << files.error().Message();
  auto snapshot = ReadSnapshot(*db_, tables);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
  EXPECT_EQ(snapshot->release, 1);
  ASSERT_EQ(snapshot->tables.size(), 2u);
  for (size_t i = 0; i < tables.size(); ++i) {
    std::ifstream in((*files)[i].path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(snapshot->tables[i].bytes, bytes.str()) << tables[i]->table;
    EXPECT_EQ(snapshot->tables[i].rows, (*files)[i].rows);
  }
  EXPECT_EQ(snapshot->tables[1].bytes, "[]\n");
}

TEST_F(EngineCasesTest, AChangeListTouchesOnlyItsRows) {
  ASSERT_EQ(Apply("config_shop", {R"({"id":1,"product_id":101})", R"({"id":2,"product_id":102})",
                                  R"({"id":3,"product_id":103})"})
                .status,
            ImportResult::Status::kDone);
  const TableSpec& shop = EngineTable("config_shop");
  // Update id 1 (one member), insert id 5, delete id 2 and id 99, which is not there.
  const std::string rows = RowsText({R"({"id":1,"remark":"x"})", R"({"id":5,"product_id":105})"});
  Planned missing = Plan({{&shop, MemoryRows("changes", rows), {2, 99}}}, false, true);
  EXPECT_EQ(Describe(missing), "fault: changes: id: 99 names no stored row to delete\n");
  Planned both = Plan({{&shop, MemoryRows("changes", rows), {1}}}, false, true);
  EXPECT_EQ(Describe(both), "fault: changes: id: 1 is both given as a row and to be deleted\n");
  // A new row gives what a row must; a changed one need not.
  Planned partial = Plan({{&shop, MemoryRows("changes", RowsText({R"({"id":6,"remark":"y"})"})), {}}}, false, true);
  EXPECT_EQ(Describe(partial), "fault: changes:2: row 0 (id 6): product_id: missing; a new row must give it\n");

  // Id 3 is no concern of the list: neither kept nor deleted.
  Planned plan = Plan({{&shop, MemoryRows("changes", rows), {2}}}, false, true);
  EXPECT_EQ(Describe(plan),
            "config_shop: update id=1: remark \"\" -> \"x\"\n"
            "config_shop: delete id=2\n"
            "config_shop: insert id=5\n"
            "config_shop: 1 to insert, 1 to update, 1 to delete, 0 unchanged\n");

  ImportOptions options;
  options.partial = true;
  options.release = {"tester", "change list"};
  ImportResult applied = Import(Group({{&shop, MemoryRows("changes", rows), {2}}}), options);
  ASSERT_EQ(applied.status, ImportResult::Status::kDone) << applied.failure.Message();
  EXPECT_EQ(Value("SELECT string_agg(id || ':' || product_id || ':' || remark, ',' ORDER BY id) FROM config_shop"),
            "1:101:x,3:103:,5:105:");
}

}  // namespace
}  // namespace configdata
