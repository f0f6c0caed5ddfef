// Reading a table's file without a database: every layout a JSON writer may choose gives the
// same rows, and each row read again from where the first reading said it starts is the same
// row (an import of rows out of id order reads them that way).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ctime>

#include "tests/support/subprocess.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/tables.h"

namespace configdata {
namespace {

// Writes small JSON files to a temporary folder, opens them with RowFile and checks the rows it
// hands to a callback. What the callback sees is copied into Seen, so a second reading can be
// compared field by field with the first after both have ended. The tests take their columns from
// the config_shop TableSpec that Shop finds, and stop at once when it returns null.
struct Seen {
  size_t index, line;
  uint64_t offset;
  std::optional<int64_t> id;
  std::vector<std::optional<orm::Json>> values;
  std::vector<std::string> problems;
};

// The table the cases read rows of (config_shop); nothing when the tables cannot be made.
const TableSpec* Shop() {
  // A function-local static: the lambda runs at the first call only, and pointers into the list
  // stay valid for later calls. A failed result is kept too, so each later call records the
  // failure again and returns null.
  static const auto tables = [] {
    // Both calls act on the whole process and come before AllTables, so the tables are built with
    // the zone already in place.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return AllTables(std::chrono::system_clock::now());
  }();
  if (!tables.ok()) {
    ADD_FAILURE() << tables.error().Message();
    return nullptr;
  }
  // Must loop by reference: the address of a copy would dangle after the return.
  for (const TableSpec& t : *tables) {
    if (t.table == "config_shop") return &t;
  }
  return nullptr;
}

// Copies the row because the checks run after the callback has returned. The braces fill Seen by
// position, so this order must follow its fields.
Seen Keep(const FileRow& row) { return {row.index, row.line, row.offset, row.id, row.values, row.problems}; }

TEST(RowFileTest, EachRowReadsAgainFromWhereItStarts) {
  const TableSpec* shop = Shop();
  ASSERT_NE(shop, nullptr);

  struct Case {
    std::string name, text;
  };
  // Each text holds ids 3 and 1 in that order. The braces inside "{x}" must not count as a row's
  // start or end. In the last case id appears twice and the first, 3, is the one expected; ReadAll
  // must still succeed there.
  const Case cases[] = {
      {"one row per line", "[\n{\"id\":3,\"product_id\":1},\n{\"id\":1,\"product_id\":2,\"remark\":\"{x}\"}\n]\n"},
      {"compact", "[{\"id\":3,\"product_id\":1},{\"id\":1,\"product_id\":2,\"remark\":\"{x}\"}]"},
      {"spaced", "[ {\"id\":3,\"product_id\":1} , {\"id\":1,\"product_id\":2,\"remark\":\"{x}\"} ]"},
      {"indented", "[\r\n  {\n    \"id\": 3,\n    \"product_id\": 1\n  },\n  {\n    \"id\": 1,\n    \"product_id\": 2,\n"
                   "    \"remark\": \"{x}\"\n  }\n]"},
      {"byte order mark", "\xEF\xBB\xBF[{\"id\":3,\"product_id\":1},{\"id\":1,\"product_id\":2,\"remark\":\"{x}\"}]"},
      {"with faults", "[{\"id\":3,\"product_id\":1,\"id\":4},{\"id\":1,\"product_id\":2,\"remark\":\"{x}\",\"x\":[{}]}]"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("config_shop.json", c.text);
    auto file = RowFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    std::vector<Seen> rows;
    ASSERT_FALSE((*file)->ReadAll(*shop, [&](FileRow& row) { rows.push_back(Keep(row)); })) << c.name;
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].id, 3) << c.name;
    EXPECT_EQ(rows[1].id, 1) << c.name;
    EXPECT_EQ(rows[1].values[static_cast<size_t>(shop->MemberIndex("remark"))], orm::Json("{x}")) << c.name;
    for (const Seen& first : rows) {
      // The offset counts bytes from the start of the file, a byte order mark included: the first
      // row is at 1 in the compact text and at 4 behind the three mark bytes and the bracket.
      EXPECT_EQ(c.text[first.offset], '{') << c.name << ": row " << first.index;
      std::vector<Seen> again;
      // Index and line are handed in along with the offset and must come back unchanged. Exactly
      // one row is expected, even when another follows it in the file.
      base::Error err = (*file)->ReadAt(*shop, first.offset, first.index, first.line,
                                        [&](FileRow& row) { again.push_back(Keep(row)); });
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      ASSERT_EQ(again.size(), 1u) << c.name;
      EXPECT_EQ(again[0].index, first.index) << c.name;
      EXPECT_EQ(again[0].line, first.line) << c.name;
      EXPECT_EQ(again[0].id, first.id) << c.name;
      EXPECT_EQ(again[0].values, first.values) << c.name;
      EXPECT_EQ(again[0].problems, first.problems) << c.name;
    }
  }
}

// Numbers are read as the nearest value of their kind: whole numbers that fit 64 bits as
// such, the rest as the nearest double, a zero with any exponent as zero.
TEST(RowFileTest, NumbersAreReadAsTheValueTheyWrite) {
  const TableSpec* shop = Shop();
  ASSERT_NE(shop, nullptr);
  const size_t member = static_cast<size_t>(shop->MemberIndex("product_id"));
  struct Case {
    std::string text;
    orm::Json want;
  };
  // The kind follows the spelling: "-0" is an integer, "-0e90" a double that keeps its sign.
  // 18446744073709551615 is the largest unsigned 64-bit value, so one more turns into a double.
  const Case cases[] = {
      {"0e90", 0.0},
      {"-0e90", -0.0},
      {"0.000E+300", 0.0},
      {"1e-400", 0.0},
      {"-25e-401", -0.0},
      {"0.3", 0.3},
      {"1.5e3", 1500.0},
      {"-0", int64_t{0}},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551616", 18446744073709551616.0},
      {"123456789012345678901234567890e-10", 12345678901234567890.0},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    auto file = RowFile::Open(dir.Write("config_shop.json", "[{\"id\":1,\"product_id\":" + c.text + "}]"));
    ASSERT_TRUE(file.ok()) << file.error().Message();
    std::optional<orm::Json> got;
    // got stays empty when no row arrives or the row has no product_id value; the has_value check
    // catches both.
    base::Error err = (*file)->ReadAll(*shop, [&](FileRow& row) { got = row.values[member]; });
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->type(), c.want.type()) << c.text << " read as " << got->dump();
    EXPECT_EQ(*got, c.want) << c.text;
    if (c.want.is_number_float()) {
      // -0.0 == 0.0 holds, so the equality above cannot tell a lost minus sign, as in "-25e-401".
      EXPECT_EQ(std::signbit(got->get<double>()), std::signbit(c.want.get<double>())) << c.text;
    }
  }
  // The largest double is about 1.797e308. 5000e305 has an exponent within range and is too large
  // only with its digits counted in: 5e308.
  for (const char* tooLarge : {"1e400", "1.8e308", "-2e308", "5000e305"}) {
    testsupport::TempDir dir;
    auto file = RowFile::Open(dir.Write("config_shop.json", std::string("[{\"id\":1,\"product_id\":") + tooLarge + "}]"));
    ASSERT_TRUE(file.ok());
    base::Error err = (*file)->ReadAll(*shop, [](FileRow&) {});
    ASSERT_TRUE(err) << tooLarge;
    EXPECT_NE(err.Message().find("a number too large for a double"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace configdata
