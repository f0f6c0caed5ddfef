#include "platform/database/database.h"

#include <gtest/gtest.h>

#include "platform/database/query.h"

namespace {

conf::Value yaml(std::string_view text) {
  auto v = conf::Parse(text, "yaml");
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : conf::Value();
}

database::Node onlyNode(const conf::Value& root, std::string_view group) {
  auto nodes = database::GroupNodes(root, group);
  EXPECT_TRUE(nodes.ok()) << nodes.error().Message();
  if (!nodes.ok() || nodes->size() != 1) {
    ADD_FAILURE() << "want exactly one node";
    return {};
  }
  return nodes->front();
}

TEST(QueryTest, Pairs) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"connect_timeout=5", {{"connect_timeout", "5"}}},
      {"a=1&b=x+y%2Fz", {{"a", "1"}, {"b", "x y/z"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&=x&k=", {{"k", ""}}},
      {"my.key=1&other+key=2", {{"my_key", "1"}, {"other_key", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto got = database::ParseQuery(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"a=%zz", "a=%2", "%g1=x", "ok=1&b=%"}) {
    auto got = database::ParseQuery(bad);
    EXPECT_FALSE(got.ok()) << bad;
  }
  EXPECT_EQ(database::ParseQuery("a=%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(DatabaseConfigTest, GroupAsSectionWithLooseNamesAndNumbersAsText) {
  auto root = yaml(R"(
DataBase:
  default:
    Host: db
    PORT: 5432
    user: app
    pass: secret
    name: game
    type: pgsql
    time_zone: Asia/Shanghai
    max_idle: 10
    weight: 3
)");
  database::Node n = onlyNode(root, "default");
  EXPECT_EQ(n.Host, "db");
  EXPECT_EQ(n.Port, "5432");
  EXPECT_EQ(n.User, "app");
  EXPECT_EQ(n.Pass, "secret");
  EXPECT_EQ(n.Name, "game");
  EXPECT_EQ(n.Type, "pgsql");
  EXPECT_EQ(n.Timezone, "Asia/Shanghai");
  EXPECT_EQ(n.Weight, 3);
}

TEST(DatabaseConfigTest, GroupAsListAndOtherGroups) {
  auto root = yaml(R"(
database:
  default:
    - {host: a, type: pgsql}
    - {host: b, type: pgsql, role: slave}
  stats: {host: c, type: pgsql}
)");
  auto nodes = database::GroupNodes(root, "default");
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Host, "a");
  EXPECT_EQ((*nodes)[1].Role, "slave");
  EXPECT_EQ(onlyNode(root, "stats").Host, "c");
  EXPECT_FALSE(database::GroupNodes(root, "missing").ok());
}

TEST(DatabaseConfigTest, SectionItselfIsDefaultUnlessDefaultEntryExists) {
  auto own = yaml("database:\n  host: self\n  type: pgsql\n  port: 1\n");
  EXPECT_EQ(onlyNode(own, "default").Host, "self");
  auto ownLink = yaml("database:\n  link: pgsql:u:p@tcp(h:1)/d\n");
  EXPECT_EQ(onlyNode(ownLink, "default").Host, "h");
  auto both = yaml("database:\n  host: self\n  default: {host: entry}\n");
  EXPECT_EQ(onlyNode(both, "default").Host, "entry");
  auto neither = yaml("database:\n  port: 1\n");
  EXPECT_FALSE(database::GroupNodes(neither, "default").ok());
  EXPECT_FALSE(database::GroupNodes(yaml("server: {address: 1}\n"), "default").ok());
}

TEST(DatabaseConfigTest, LinkFillsFieldsAndKeepsLink) {
  struct Case {
    std::string link;
    std::string type;
    std::string extra;
    database::Node want;
  };
  const Case cases[] = {
      {"pgsql:app:s3cr:et@tcp(db:5432)/game?sslmode=disable&timezone=UTC", "", "",
       {.Host = "db", .Port = "5432", .User = "app", .Pass = "s3cr:et", .Name = "game",
        .Type = "pgsql", .Extra = "sslmode=disable&timezone=UTC", .Timezone = "UTC"}},
      // The node's type is put in front of a link that lacks it.
      {"app:pw@tcp(db)/game", "pgsql", "",
       {.Host = "db", .User = "app", .Pass = "pw", .Name = "game", .Type = "pgsql"}},
      // Three pieces in the address: only the host is taken.
      {"pgsql:app:pw@tcp(h:1:2)game", "", "",
       {.Host = "h", .User = "app", .Pass = "pw", .Name = "game", .Type = "pgsql"}},
      {"sqlite::@file(/var/db/x.db)", "", "",
       {.Name = "/var/db/x.db", .Type = "sqlite"}},
      // Extra written beside the link sets node fields too.
      {"pgsql:app:pw@tcp(db:1)/game", "", "role=slave&weight=7&port=9",
       {.Host = "db", .Port = "9", .User = "app", .Pass = "pw", .Name = "game", .Type = "pgsql",
        .Extra = "role=slave&weight=7&port=9", .Role = "slave", .Weight = 7}},
  };
  for (const Case& c : cases) {
    conf::Value root = {{"database", {{"default", {{"link", c.link}}}}}};
    if (!c.type.empty()) root["database"]["default"]["type"] = c.type;
    if (!c.extra.empty()) root["database"]["default"]["extra"] = c.extra;
    database::Node n = onlyNode(root, "default");
    EXPECT_EQ(n.Link, c.link);
    EXPECT_EQ(n.Host, c.want.Host) << c.link;
    EXPECT_EQ(n.Port, c.want.Port) << c.link;
    EXPECT_EQ(n.User, c.want.User) << c.link;
    EXPECT_EQ(n.Pass, c.want.Pass) << c.link;
    EXPECT_EQ(n.Name, c.want.Name) << c.link;
    EXPECT_EQ(n.Type, c.want.Type) << c.link;
    EXPECT_EQ(n.Extra, c.want.Extra) << c.link;
    EXPECT_EQ(n.Role, c.want.Role) << c.link;
    EXPECT_EQ(n.Weight, c.want.Weight) << c.link;
    EXPECT_EQ(n.Timezone, c.want.Timezone) << c.link;
  }
}

TEST(DatabaseConfigTest, InvalidLinkOrExtraIsAnErrorWithoutSecrets) {
  for (const char* link : {"host=db password=hunter2 dbname=game", "postgres://u:hunter2@db/game",
                           "pgsql:u:hunter2@tcp(db:1)/g?a=%zz"}) {
    conf::Value root = {{"database", {{"default", {{"link", link}}}}}};
    auto nodes = database::GroupNodes(root, "default");
    ASSERT_FALSE(nodes.ok()) << link;
    EXPECT_EQ(nodes.error().Message().find("hunter2"), std::string::npos) << nodes.error().Message();
  }
}

TEST(DatabaseConfigTest, PrimaryByWeight) {
  auto node = [](std::string host, int weight, std::string role = "") {
    database::Node n;
    n.Host = std::move(host);
    n.Weight = weight;
    n.Role = std::move(role);
    return n;
  };
  struct Case {
    std::vector<database::Node> nodes;
    int64_t pick;
    int64_t wantTotal;  // 0: the random source is not asked
    std::string want;
  };
  const Case cases[] = {
      {{node("a", 0)}, 0, 0, "a"},
      {{node("s", 5, "slave"), node("a", 0)}, 0, 0, "a"},
      {{node("a", 1), node("b", 3)}, 99, 400, "a"},
      {{node("a", 1), node("b", 3)}, 100, 400, "b"},
      {{node("a", 1), node("b", 3)}, 399, 400, "b"},
      {{node("a", 0), node("b", 0)}, 150, 200, "b"},
      {{node("a", 0), node("b", 2)}, 0, 200, "b"},
  };
  for (const Case& c : cases) {
    int64_t asked = 0;
    auto got = database::PickPrimary(c.nodes, "default", [&](int64_t n) {
      asked = n;
      return c.pick;
    });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Host, c.want) << "pick " << c.pick;
    EXPECT_EQ(asked, c.wantTotal);
  }
  auto none = database::PickPrimary({node("s", 1, "slave")}, "default", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no primary node configured for database group \"default\"");
}

}  // namespace
