// config-data's value forms without a database: JSON strings as the records' JSON writer
// writes them, COPY rows read back, the tables' columns and members, and the checks a file's
// values go through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "platform/orm/field_codec.h"
#include "modules/config/data/tables.h"
#include "modules/config/data/text_forms.h"
#include "modules/config/data/values.h"

namespace configdata {
namespace {

// Checks how values move between a JSON file, COPY fields and the database's text, and the table
// descriptions that steer this. The TextFormsTest cases call free functions on plain strings; the
// ValuesTest cases look up a table and column by name and pass the column to a Codec made for that
// table. Convert takes a file value to its COPY and compare forms, AppendCompareForm brings stored
// text to the same compare form, and AppendJSONForm turns stored text back into JSON. The
// process's time zone is set before the first SetUp, because the expected times depend on it.
class ValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void SetUp() override {
    auto tables = AllTables(std::chrono::system_clock::now());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on tables_
    // being filled.
    ASSERT_TRUE(tables.ok()) << tables.error().Message();
    tables_ = std::move(*tables);
  }
  // Finds a table by name. It has to return a reference, so an unknown name records a failure and
  // gives the first table; the test runs on but cannot pass.
  const TableSpec& Table(const std::string& name) {
    for (const TableSpec& t : tables_) {
      if (t.table == name) return t;
    }
    ADD_FAILURE() << "no table " << name;
    return tables_.front();
  }
  // Gives the column behind a JSON member name, which may differ from the column's own name. A
  // negative index for an unknown member is recorded as a failure and raised to 0, since the cast
  // to size_t would otherwise turn it into a huge index.
  const ColumnSpec& Column(const TableSpec& t, const std::string& member) {
    const int i = t.MemberIndex(member);
    EXPECT_GE(i, 0) << member;
    return t.columns[static_cast<size_t>(std::max(i, 0))];
  }

  // Built anew for each test. Table and Column return references into it, so it must not be
  // changed while a test holds one.
  std::vector<TableSpec> tables_;
};

TEST(TextFormsTest, JSONStringsAreWrittenAsTheRecordsJSONWriterWritesThem) {
  // The NUL text is given its length, 12, because a string built from the bare literal would end
  // at the NUL.
  std::vector<std::string> texts = {"", "plain", "中文 🐉", "quote \" backslash \\ slash /", "\x7f del",
                                    std::string("nul \0 inside", 12)};
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("c") + static_cast<char>(c) + "d");
  for (const std::string& t : texts) {
    std::string ours;
    ASSERT_TRUE(AppendJSONString(ours, t));
    EXPECT_EQ(ours, orm::Json(t).dump()) << orm::Json(t).dump();
  }
  // Invalid UTF-8 is refused whole, as the JSON writer refuses it.
  for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    // The bad texts are a byte that never occurs in UTF-8, a sequence cut short, a surrogate, an
    // overlong slash and a code point just past U+10FFFF. Starting from "x" shows that a refusal
    // neither adds to the output nor clears it.
    std::string out = "x";
    EXPECT_FALSE(AppendJSONString(out, bad)) << testing::PrintToString(bad);
    EXPECT_EQ(out, "x");
  }
}

TEST(TextFormsTest, CopyRowsSplitIntoTheirFields) {
  std::vector<std::optional<std::string>> fields;
  // A real tab separates fields, while a backslash followed by t is a tab inside one. \N alone is
  // a null, but nothing between two tabs is an empty string. Octal \101 and hex \x41 both stand
  // for "A".
  SplitCopyRow("1\t\\N\ta\\tb\\nc\\\\d\t\t\\101\\x41\\r", fields);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], std::nullopt);
  EXPECT_EQ(fields[2], "a\tb\nc\\d");
  EXPECT_EQ(fields[3], "");
  EXPECT_EQ(fields[4], "AA\r");
  SplitCopyRow("only", fields);  // fewer fields than before: the rest goes
  EXPECT_EQ(fields, std::vector<std::optional<std::string>>{"only"});
}

TEST_F(ValuesTest, EveryTableCarriesEveryColumnUnderOneMember) {
  ASSERT_EQ(tables_.size(), 27u);
  for (const TableSpec& t : tables_) {
    std::set<std::string> members;
    for (const ColumnSpec& c : t.columns) {
      // insert reports false for a member already seen in this table, so two columns sharing one
      // JSON name fail here.
      EXPECT_TRUE(members.insert(c.member).second) << t.table << " " << c.member;
      EXPECT_EQ(t.MemberIndex(c.member), t.ColumnIndex(c.column)) << t.table << " " << c.member;
    }
    // idColumn is a position in columns, not a name.
    EXPECT_EQ(t.columns[t.idColumn].column, "id");
    EXPECT_TRUE(t.columns[t.idColumn].required);
  }
  // JSON names that differ from the columns', and the display entry that is no column.
  EXPECT_EQ(Column(Table("config_boss"), "skill").column, "s_kill");
  EXPECT_EQ(Column(Table("config_egg"), "pet_type_id").column, "output_mons");
  EXPECT_EQ(Column(Table("config_map_model"), "shiny").column, "shinyid");
  EXPECT_EQ(Table("server_list").nonColumnMembers, std::vector<std::string>{"server_show"});
  // config_boss has one set of base columns although its record carries two.
  EXPECT_EQ(Table("config_boss").columns.size(), 20u);
  EXPECT_EQ(Table("config_sign_in").uniqueKeys.size(), 2u);
}

TEST_F(ValuesTest, BoundsAreThoseOfTheFieldAndOfTheColumn) {
  const TableSpec& node = Table("config_map_node");
  // The narrower limit wins at each end: 0 comes from the unsigned field, and 2147483647 from the
  // column, although the field alone could hold 4294967295.
  const ColumnSpec& broadcast = Column(node, "is_broadcast");  // unsigned 32-bit in an integer column
  EXPECT_EQ(broadcast.min, 0);
  EXPECT_EQ(broadcast.max, 2147483647);
  const ColumnSpec& id = Column(node, "id");  // unsigned 64-bit in a bigint
  EXPECT_EQ(id.max, std::numeric_limits<int64_t>::max());
  // Here the field is the narrower one: a smallint reaches 32767, but the field ends at 255.
  const ColumnSpec& open = Column(Table("server_list"), "is_open");  // unsigned 8-bit in a smallint
  EXPECT_EQ(open.max, 255);
  // For a list the bounds apply to each element, not to its length.
  const ColumnSpec& weather = Column(Table("config_map"), "weather_type");  // unsigned 32-bit list in int[]
  EXPECT_EQ(weather.storage, Storage::kArray);
  EXPECT_EQ(weather.max, 2147483647);
  EXPECT_EQ(Column(Table("config_gift_cdk"), "cdk_code").maxChars, 16u);
  EXPECT_EQ(Column(Table("config_map_model"), "cloths").storage, Storage::kListText);
  EXPECT_TRUE(Column(Table("config_map"), "createTime").importTime);
  EXPECT_TRUE(Column(Table("config_map"), "updateTime").touched);
  EXPECT_FALSE(Column(Table("config_map"), "createTime").required);
  EXPECT_TRUE(Column(Table("config_gift_cdk"), "valid_end_time").required);
  EXPECT_FALSE(Column(Table("config_gift_cdk"), "remark").required);
  EXPECT_TRUE(Column(Table("server_list"), "password").secret);
}

// A file value's COPY field, and its compare form equal to that of the database's text.
TEST_F(ValuesTest, FileValuesBecomeCopyFieldsAndCompareLikeTheStoredValue) {
  struct Case {
    std::string table, member, json, copy;
    std::optional<std::string> stored;  // the database's text of the same value (compare form)
  };
  // A time without an offset is read in the process's zone, so 11:04:05 in Asia/Shanghai becomes
  // 03:04:05+00; COPY times carry six fraction digits. A list's COPY form depends on its storage:
  // [0,2] is {0,2} for the array column weather_type, while an empty cloths list, kept as text,
  // becomes empty text. In the config_shiny case the member color, being 0, is left out of the
  // result.
  const Case cases[] = {
      {"config_shop", "product_id", "-5", "-5", "-5"},
      {"config_gift_cdk", "remark", "\"tab\\there\\n\\\\ 中\"", "tab\\there\\n\\\\ 中", "tab\there\n\\ 中"},
      {"config_gift_cdk", "valid_end_time", "\"2026-01-02T03:04:05.25Z\"", "2026-01-02 03:04:05.250000+00",
       "2026-01-02 03:04:05.25+00"},
      {"config_gift_cdk", "valid_end_time", "\"2026-01-02 11:04:05\"", "2026-01-02 03:04:05.000000+00",
       "2026-01-02 03:04:05+00"},
      {"config_gift_cdk", "item_reward_ids", "[1, 2,3]", "[1,2,3]", "[1, 2, 3]"},
      {"config_map", "weather_type", "[0,2]", "{0,2}", "[0,2]"},
      {"config_map", "weather_type", "[]", "{}", "[]"},
      {"config_map_model", "cloths", "[]", "", ""},
      {"config_map_model", "cloths", "[7,8]", "[7,8]", "[7,8]"},
      {"config_map_model", "scale", "2.5", "2.5", "2.50"},
      {"config_map_model", "scale", "1", "1", "1.00"},
      {"config_map_model", "hp", "null", "\\N", std::nullopt},
      {"config_shiny", "color", "{\"quality\":2,\"color\":0,\"matrix\":[1,0,0,0,0,0,1,0,0,0,0,0,1,0,0,0,0,0,1,0]}",
       "{\"quality\":2,\"matrix\":[1,0,0,0,0,0,1,0,0,0,0,0,1,0,0,0,0,0,1,0]}",
       "{\"quality\": 2, \"matrix\": [1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0]}"},
  };
  for (const Case& c : cases) {
    const TableSpec& t = Table(c.table);
    const ColumnSpec& col = Column(t, c.member);
    Codec codec(t);
    std::string copy, compare, storedCompare;
    // One call fills both outputs from the same value; the compare output is optional, and the
    // refusal test below leaves it out.
    base::Error err = codec.Convert(col, orm::Json::parse(c.json), &copy, &compare);
    ASSERT_FALSE(err) << c.member << " " << c.json << ": " << err.Message();
    EXPECT_EQ(copy, c.copy) << c.member << " " << c.json;
    if (c.stored) {
      // Stored text takes the same compare form, so differences in spelling vanish: 2.50 equals
      // 2.5, and [1, 2, 3] equals [1,2,3]. Without this an unchanged value would look changed.
      codec.AppendCompareForm(col, *c.stored, storedCompare);
    } else {
      // A database NULL has no text to convert; the compare form expected for it is the bare word
      // null.
      storedCompare = "null";
    }
    EXPECT_EQ(compare, storedCompare) << c.member << " " << c.json;
  }
}

TEST_F(ValuesTest, FileValuesOutsideTheirColumnAreRefusedWithTheReason) {
  struct Case {
    std::string table, member, json, message;
  };
  // Many cases sit one step past a limit: 513 characters against 512, 2147483648 against
  // 2147483647, three digits after the point against two. The others are meant to fail for a
  // single reason, so the blurX case carries a full matrix of 20 numbers. List errors name the
  // element counted from zero: in [1,-2] the fault is at [1].
  const Case cases[] = {
      {"config_shop", "lumodou_price", "3000000000", "want a whole number from -2147483648 to 2147483647, got 3000000000"},
      {"config_shop", "product_type", "-1", "want a whole number from 0 to 4294967295, got -1"},
      {"config_shop", "product_id", "1.5", "want a whole number"},
      {"config_shop", "product_id", "\"12\"", "got a string"},
      {"config_shop", "product_id", "null", "got null (the column cannot be empty)"},
      {"config_map_node", "is_broadcast", "2147483648", "from 0 to 2147483647"},
      {"config_gift_cdk", "remark", std::string("\"") + std::string(513, 'x') + "\"", "513 characters, more than the column's 512"},
      {"config_gift_cdk", "cdk_code", "\"\\u0000AAAAAAAAAAAAAAA\"", "NUL character"},
      {"config_gift_cdk", "valid_end_time", "\"2026-01-02T03:04:05.0000001Z\"", "finer than a microsecond"},
      {"config_gift_cdk", "valid_end_time", "\"tomorrow\"", "want a time such as"},
      {"config_gift_cdk", "valid_end_time", "\"3000-01-01T00:00:00Z\"", "outside the times that can be held"},
      {"config_gift_cdk", "item_reward_ids", "[1,-2]", "[1]: want a whole number from 0 to 4294967295, got -2"},
      {"config_gift_cdk", "item_reward_ids", "{}", "want a list of unsigned 32-bit integers, got an object"},
      {"config_map", "weather_type", "[4294967295]", "[0]: want a whole number from 0 to 2147483647"},
      {"config_map_model", "scale", "1.005", "at most 2 digits after the point"},
      {"config_map_model", "scale", "10000", "below 10000 in size"},
      {"config_shiny", "color", "{\"colour\":1}", "colour: unknown member"},
      {"config_shiny", "color", "{\"matrix\":[1]}", "want an array of 20 numbers, got 1"},
      {"config_shiny", "color", "{\"blurX\":256,\"matrix\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}", "blurX"},
  };
  for (const Case& c : cases) {
    const TableSpec& t = Table(c.table);
    Codec codec(t);
    std::string copy = "kept";
    base::Error err = codec.Convert(Column(t, c.member), orm::Json::parse(c.json), &copy);
    ASSERT_TRUE(err) << c.member << " " << c.json;
    // The cases give only the telling part of a message, so it is searched for rather than
    // compared whole.
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.member << " " << c.json << ": " << err.Message();
    EXPECT_EQ(copy, "kept") << "nothing appended on error";
  }
}

// The database's texts in the file's JSON form: what the records' own JSON writer writes.
TEST_F(ValuesTest, StoredValuesTakeTheRecordsJSONForm) {
  struct Case {
    std::string table, member;
    std::optional<std::string> stored;
    std::string json;
  };
  // A stored time keeps its own offset, with minutes added: +08 becomes +08:00. Text that does not
  // have the expected form is still written out, as "1,2" and infinity show by becoming JSON
  // strings. Empty cloths text gives [], the reverse of what Convert does, and trailing zeros go,
  // so 2.50 is 2.5.
  const Case cases[] = {
      {"config_gift_cdk", "valid_end_time", "2026-01-02 11:04:05+08", "\"2026-01-02T11:04:05+08:00\""},
      {"config_gift_cdk", "valid_end_time", "2026-01-02 11:04:05.1234+08", "\"2026-01-02T11:04:05.1234+08:00\""},
      {"config_gift_cdk", "valid_end_time", "2026-01-02 05:34:05+05:30", "\"2026-01-02T05:34:05+05:30\""},
      {"config_gift_cdk", "valid_end_time", "infinity", "\"infinity\""},  // as stored; an import names it
      {"config_gift_cdk", "item_reward_ids", "[1, 2]", "[1,2]"},
      {"config_gift_cdk", "item_reward_ids", "[1.5, \"x\"]", "[1.5,\"x\"]"},
      {"config_map_model", "cloths", "", "[]"},
      {"config_map_model", "cloths", "1,2", "\"1,2\""},
      {"config_map_model", "scale", "1.00", "1"},
      {"config_map_model", "scale", "2.50", "2.5"},
      {"config_map_model", "hp", std::nullopt, "null"},
      {"config_shiny", "color", "{\"alpha\": 0.1, \"matrix\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.25]}",
       "{\"alpha\":0.1,\"matrix\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.25]}"},
      {"config_shiny", "color", "{\"other\": 1}", "{\"other\":1}"},
  };
  for (const Case& c : cases) {
    const TableSpec& t = Table(c.table);
    Codec codec(t);
    std::string out;
    codec.AppendJSONForm(Column(t, c.member), c.stored, out);
    EXPECT_EQ(out, c.json) << c.member << " " << c.stored.value_or("NULL");
  }
  // Any instant, written by the server in the session's zone (the process's), reads as the
  // records' JSON writer writes it; 1987-04-12 is a day summer time began in Asia/Shanghai.
  const TableSpec& cdk = Table("config_gift_cdk");
  Codec codec(cdk);
  for (const char* utc : {"1970-01-01T00:00:00Z", "1987-04-12T17:30:00.5Z", "2099-12-31T23:59:59.999999Z"}) {
    auto t = orm::ParseDateTime(utc, {}, false);
    ASSERT_TRUE(t.ok());
    orm::Json written;
    // The expected text comes from the records' own writer, not from a literal, so this loop
    // checks that both paths agree.
    orm::CodecOf<orm::TimePoint>::Write(*t, written);
    // time_t holds whole seconds, so the fraction is taken from the text further down.
    const time_t secs = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char server[64];
    // The date and time up to the seconds fill 19 characters; what follows, less the final Z, is
    // the fraction. "1987-04-12T17:30:00.5Z" has 22 characters, so substr(19, 2) gives ".5".
    const std::string fraction = std::string(utc).find('.') == std::string::npos
                                     ? ""
                                     : std::string(utc).substr(19, std::string(utc).size() - 20);
    // The offset is written as a sign and two hour digits: 28800 seconds give +08, and 32400 in
    // summer time give +09. Dividing by 3600 drops any minutes, so this works only for zones a
    // whole number of hours from UTC, such as the one set in SetUpTestSuite.
    std::snprintf(server, sizeof server, "%04d-%02d-%02d %02d:%02d:%02d%s%+03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction.c_str(), tm.tm_gmtoff / 3600);
    std::string out;
    codec.AppendJSONForm(Column(cdk, "valid_end_time"), std::string(server), out);
    EXPECT_EQ(out, written.dump()) << utc << " as " << server;
  }
}

}  // namespace
}  // namespace configdata
