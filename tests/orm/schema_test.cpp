/*
 * Checks how field lists become PostgreSQL DDL, without a database. BuildSchema turns a list, a
 * table name and a current time into a schema or an error; CreateStatements and ColumnDefinition
 * then render it as text that is compared literally. The current time is a parameter, so defaults
 * that depend on the day stay fixed. The last test covers the quoting and type-name helpers by
 * themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/orm/ddl.h"
#include "platform/orm/schema.h"
#include "tests/orm/records.h"

namespace {

// 2026-12-16 10:30:00 in Asia/Shanghai.
orm::TimePoint Now() { return orm::TimePoint(std::chrono::seconds(1797388200)); }

// Time defaults written without a zone are read in the process's time zone, so the expected +08:00
// texts hold only with TZ pinned. tzset makes the C library take up the new value.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(SchemaTest, EveryKindAndSetting) {
  // With Now() at 10:30 on 16 December, "default:0" on the time field Expire becomes that day's
  // local midnight, 2026-12-16 00:00:00+08:00.
  auto schema = orm::BuildSchema(ormtest::Everything::Fields(), "t_everything", Now());
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  // The order is part of the check: the table first, then indexes, then column comments. Number
  // defaults are normalised, 0x10 to 16 and 1.00 to 1. Comment settings keep their own quotes as
  // text, so '小' is stored with them and each is doubled inside the SQL literal. In idx_pair
  // s_kill precedes map_id because priority 1 sorts before 2. The "index,priority:1" item on SKill
  // yields no index of its own.
  const std::vector<std::string> want = {
      "CREATE TABLE \"t_everything\" (\"id\" bigserial, \"createTime\" timestamptz NOT NULL, "
      "\"updateTime\" timestamptz NOT NULL, \"deleted_at\" timestamptz, "
      "\"small\" smallint NOT NULL DEFAULT 0, \"signed32\" integer NOT NULL DEFAULT 16, "
      "\"unsigned32\" bigint, \"as_int\" integer DEFAULT 0, \"platform\" bigint DEFAULT -7, "
      "\"platform_as_int\" bigint NOT NULL DEFAULT 1, \"scale\" decimal(6,2) DEFAULT 1, "
      "\"name\" varchar(100) DEFAULT '', \"free\" text DEFAULT 'quoted', \"maybe_text\" varchar(255), "
      "\"maybeNumber\" integer, \"when\" timestamptz NOT NULL, "
      "\"expire\" timestamptz DEFAULT '2026-12-16 00:00:00+08:00', \"ints\" int[], \"longs\" jsonb, "
      "\"cloths\" varchar(255) DEFAULT '', \"color\" jsonb NOT NULL, \"map_id\" bigint, "
      "\"s_kill\" bigint, PRIMARY KEY (\"id\"))",
      "CREATE INDEX IF NOT EXISTS \"idx_t_everything_deleted_at\" ON \"t_everything\" (\"deleted_at\")",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_t_everything_unsigned32\" ON \"t_everything\" (\"unsigned32\")",
      "CREATE INDEX IF NOT EXISTS \"idx_pair\" ON \"t_everything\" (\"s_kill\", \"map_id\")",
      "COMMENT ON COLUMN \"t_everything\".\"createTime\" IS '创建时间'",
      "COMMENT ON COLUMN \"t_everything\".\"updateTime\" IS '更新时间'",
      "COMMENT ON COLUMN \"t_everything\".\"small\" IS '''小'''",
      "COMMENT ON COLUMN \"t_everything\".\"scale\" IS '''缩放倍数'''",
      "COMMENT ON COLUMN \"t_everything\".\"name\" IS '''it''''s'''",
      "COMMENT ON COLUMN \"t_everything\".\"free\" IS '''掉落物IDs'",
      "COMMENT ON COLUMN \"t_everything\".\"when\" IS 'bare comment'",
      "COMMENT ON COLUMN \"t_everything\".\"expire\" IS '''到期时间'''",
  };
  EXPECT_EQ(orm::CreateStatements(*schema), want);
}

TEST_F(SchemaTest, RepeatedIncludeGivesOneColumnAndIndexesItTwice) {
  auto schema = orm::BuildSchema(ormtest::Carrier::Fields(), "t_carrier", Now());
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  std::vector<std::string> names;
  for (const auto& c : schema->columns) names.push_back(c.name);
  // A repeated name stays at its first position, so Model's four columns lead, followed by Pet's
  // and then Carrier's own.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "createTime", "updateTime", "deleted_at", "mon_id", "effect",
                                             "map_id", "remark"}));
  EXPECT_EQ(schema->primaryKey, std::vector<std::string>{"id"});
  ASSERT_EQ(schema->indexes.size(), 2u);
  EXPECT_EQ(schema->indexes[0].name, "idx_t_carrier_deleted_at");
  // Columns are merged but index entries are not: deleted_at is listed once for Carrier's own base
  // and once for the one inside Pet.
  EXPECT_EQ(schema->indexes[0].columns, (std::vector<std::string>{"deleted_at", "deleted_at"}));
  EXPECT_EQ(schema->indexes[1].name, "idx_t_carrier_map_id");
}

TEST_F(SchemaTest, TypesDefaultsAndKeys) {
  // The second argument is empty throughout this list, so the expected column names are derived
  // from the member names alone.
  struct Rec : kwil::Model {
    uint8_t U8 = 0;
    int16_t I16 = 0;
    uint16_t U16 = 0;
    uint32_t U32 = 0;
    int64_t I64 = 0;
    uint32_t Key = 0;
    std::string Text;
    bool Flag = false;
    double Ratio = 0;
    std::vector<int32_t> List;
    static const orm::FieldsOf<Rec>& Fields() {
      using R = Rec;
      // Integer defaults follow C prefixes: -0x10 gives -16 and 010 is octal, giving 8. Double
      // quotes around a text default are dropped and the content quoted anew for SQL, so "it's"
      // becomes 'it''s'. A type setting does not always decide the column: INT on a 64-bit member
      // still gives bigint, and string with size:16 gives varchar(16).
      static const orm::FieldsOf<R> f{
          ORM_BASE(kwil::Model),
          ORM_FIELD(U8, "", ""),
          ORM_FIELD(I16, "", "default:-0x10"),
          ORM_FIELD(U16, "", "default:010"),
          ORM_FIELD(U32, "", "type:uint"),
          ORM_FIELD(I64, "", "type:INT"),
          ORM_FIELD(Key, "", "primaryKey"),
          ORM_FIELD(Text, "", "type:string;size:16;default:\"it's\""),
          ORM_FIELD(Flag, "", "default:true"),
          ORM_FIELD(Ratio, "", "default:2.50"),
          ORM_FIELD(List, "", "type:jsonb;default:'[]'"),
      };
      return f;
    }
  };
  auto schema = orm::BuildSchema(Rec::Fields(), "t", Now());
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  std::vector<std::string> defs;
  for (const auto& c : schema->columns) defs.push_back(orm::ColumnDefinition(c));
  EXPECT_EQ(defs, (std::vector<std::string>{
                      "\"id\" bigserial", "\"createTime\" timestamptz NOT NULL",
                      "\"updateTime\" timestamptz NOT NULL", "\"deleted_at\" timestamptz", "\"u8\" smallint",
                      "\"i16\" smallint DEFAULT -16", "\"u16\" integer DEFAULT 8", "\"u32\" bigint",
                      "\"i64\" bigint", "\"key\" bigint", "\"text\" varchar(16) DEFAULT 'it''s'",
                      "\"flag\" boolean DEFAULT true", "\"ratio\" decimal DEFAULT 2.5",
                      "\"list\" jsonb DEFAULT '[]'"}));
  EXPECT_EQ(schema->primaryKey, (std::vector<std::string>{"id", "key"}));
}

TEST_F(SchemaTest, UnmappableFieldsAreErrors) {
  struct Rec {
    int32_t Number = 0;
    std::string Text;
    std::vector<int32_t> List;
    orm::TimePoint When{};
  };
  // 64 bytes, one more than the 63 PostgreSQL keeps of an identifier; a longer name has to be an
  // error here, as the server would cut it short.
  static const std::string longColumn = "column:" + std::string(64, 'c');
  // Each case maps one field of Rec; the error names the table and field.
  const std::pair<orm::Field, std::string> cases[] = {
      {orm::Table<Rec>::Col<&Rec::Number>("Number", "", "default:12abc"), "default \"12abc\" is not an integer"},
      {orm::Table<Rec>::Col<&Rec::Number>("Number", "", "default:99999999999999999999"), "is not an integer"},
      {orm::Table<Rec>::Col<&Rec::Text>("Text", "", "size:0"), "size \"0\" is not a length"},
      {orm::Table<Rec>::Col<&Rec::Text>("Text", "", "size:abc"), "is not a length"},
      {orm::Table<Rec>::Col<&Rec::List>("List", "", ""), "a list needs a type setting"},
      {orm::Table<Rec>::Col<&Rec::When>("When", "", "default:yesterday"), "cannot read \"yesterday\""},
      {orm::Table<Rec>::Col<&Rec::When>("When", "", "default:4052-01-01 00:00:00"), "is outside the times that can be held"},
      {orm::Table<Rec>::Col<&Rec::When>("When", "", "default:1000-01-01T00:00:00Z"), "is outside the times that can be held"},
      {orm::Table<Rec>::Col<&Rec::Number>("Number", "", longColumn), "longer than 63 bytes"},
      {orm::Table<Rec>::Col<&Rec::Text>("Text", "", std::string_view("type:text\0 x", 12)), "type holds a NUL byte"},
      {orm::Table<Rec>::Col<&Rec::List>("List", "", std::string_view("type:int[];default:'{1\0}'", 25)),
       "default holds a NUL byte"},
  };
  for (const auto& [field, want] : cases) {
    // One field per schema, so the error can come only from the case at hand.
    orm::Fields fields{field};
    auto schema = orm::BuildSchema(fields, "t_bad", Now());
    ASSERT_FALSE(schema.ok()) << field.settings;
    EXPECT_NE(schema.error().Message().find("table t_bad, field "), std::string::npos) << schema.error().Message();
    EXPECT_NE(schema.error().Message().find(want), std::string::npos) << schema.error().Message();
  }
}

TEST(Ddl, QuotingAndTypes) {
  EXPECT_EQ(orm::QuoteIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(orm::QuoteLiteral("it's"), "'it''s'");
  // A backslash or control character needs PostgreSQL's E'' form: the backslash is doubled and the
  // newline written as \x0a. The c after it stays a plain letter, since \x takes at most two hex
  // digits there.
  EXPECT_EQ(orm::QuoteLiteral("a\\b\nc'"), "E'a\\\\b\\x0ac'''");
  // The right-hand names are those PostgreSQL itself reports for a column, so a declared type can
  // be compared with an existing one. An omitted scale becomes 0, as in numeric(6,0), and
  // bigserial becomes bigint because a serial is only an integer column with a sequence default.
  const std::pair<const char*, const char*> types[] = {
      {"int", "integer"}, {"INT[]", "integer[]"}, {"varchar(255)", "character varying(255)"},
      {"decimal(6, 2)", "numeric(6,2)"}, {"decimal(6)", "numeric(6,0)"}, {"timestamptz", "timestamp with time zone"},
      {"bigserial", "bigint"}, {"jsonb", "jsonb"}, {"text", "text"}, {"smallint", "smallint"},
      {"Double   Precision", "double precision"},
  };
  for (const auto& [type, canonical] : types) EXPECT_EQ(orm::CanonicalType(type), canonical) << type;
}

}  // namespace
