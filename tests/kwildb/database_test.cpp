/*
 * Checks how database nodes are read from configuration: query strings, the shapes a group may
 * have, link strings, environment overrides, the choice of a primary and the texts of errors and
 * warnings. Most tests parse a YAML text, pass the tree and a group name to GroupNodes and compare
 * the returned nodes field by field. Together the tables fix an order of precedence: a link's
 * pieces can be replaced by fields in extra, and environment variables win over both the file and
 * a link's pieces. Errors must explain the mistake without showing a password.
 */
#include "platform/database/database.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/database/query.h"

namespace {

// Returns a value, so it cannot use the fatal ASSERT macros; a parse failure is recorded and an
// empty value lets the caller go on.
conf::Value yaml(std::string_view text) {
  auto v = conf::Parse(text, "yaml");
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : conf::Value();
}

database::Node onlyNode(const conf::Value& root, std::string_view group) {
  auto nodes = database::GroupNodes(root, group);
  EXPECT_TRUE(nodes.ok()) << nodes.error().Message();
  // The size is tested only after ok(), since a failed result has no list to look into. Returning
  // an empty node keeps front() from being called on an empty list.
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
  // Covers the decoding rules. In values "+" is a space and %2F a slash; of a repeated name the
  // last value stays. "flag" has no "=" and "=x" has no name, so both are dropped, while "k=" is
  // kept with an empty value. A dot or plus in a name becomes an underscore, and only the first
  // "=" splits, so "a=b=c" gives "b=c".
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
  // A non-hex escape, one cut short, one inside a name and a lone percent sign. In the last text
  // the valid pair before it does not save the query: the parse fails as a whole.
  for (const char* bad : {"a=%zz", "a=%2", "%g1=x", "ok=1&b=%"}) {
    auto got = database::ParseQuery(bad);
    EXPECT_FALSE(got.ok()) << bad;
  }
  EXPECT_EQ(database::ParseQuery("a=%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(DatabaseConfigTest, GroupAsSectionWithLooseNamesAndNumbersAsText) {
  // Names match regardless of case and underscores, for the section as well as the keys, so
  // DataBase, PORT and time_zone are all found. The port is a number in YAML but text in the node,
  // while the weight stays a number.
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
  // A group may be a list, giving one node per element in file order, or a single map, giving one
  // node.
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
  // A host or a link directly under the section makes the section itself the default node. A port
  // alone does not, as the last database section here shows.
  auto own = yaml("database:\n  host: self\n  type: pgsql\n  port: 1\n");
  EXPECT_EQ(onlyNode(own, "default").Host, "self");
  auto ownLink = yaml("database:\n  link: pgsql:u:p@tcp(h:1)/d\n");
  EXPECT_EQ(onlyNode(ownLink, "default").Host, "h");
  // When both exist, the entry named default wins and the section's own host is not used.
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
  // The user ends at the first colon and the password runs to the "@", so "app:s3cr:et" gives the
  // password "s3cr:et". The query is kept whole in Extra, and names in it that match node fields
  // also set those, as with timezone. For sqlite the text in brackets is a file path and becomes
  // the name, with host and user left empty. In the last case port=9 in extra replaces port 1 of
  // the link.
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
    // Set only when the case gives one, so the other cases test a node that really lacks the key
    // and not one with an empty value.
    if (!c.type.empty()) root["database"]["default"]["type"] = c.type;
    if (!c.extra.empty()) root["database"]["default"]["extra"] = c.extra;
    database::Node n = onlyNode(root, "default");
    // The link is kept exactly as written, even where the type was put in front of it for parsing.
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
  // Two links have a foreign form; the third has the right form but a bad escape in its query, so
  // the error arises in a later step. None of the messages may quote the link, since each contains
  // the password.
  for (const char* link : {"host=db password=hunter2 dbname=game", "postgres://u:hunter2@db/game",
                           "pgsql:u:hunter2@tcp(db:1)/g?a=%zz"}) {
    conf::Value root = {{"database", {{"default", {{"link", link}}}}}};
    auto nodes = database::GroupNodes(root, "default");
    ASSERT_FALSE(nodes.ok()) << link;
    EXPECT_EQ(nodes.error().Message().find("hunter2"), std::string::npos) << nodes.error().Message();
  }
  // A link of another form is told the form it must have.
  conf::Value root = {{"database", {{"default", {{"link", "host=db dbname=game"}}}}}};
  // Matches only the beginning, up to where the message starts its example.
  EXPECT_TRUE(database::GroupNodes(root, "default")
                  .error()
                  .Message()
                  .starts_with("invalid link configuration for database group \"default\": a link must have the form "
                               "type:user:pass@protocol(host:port)/name?key=value&... (such as "))
      << database::GroupNodes(root, "default").error().Message();
}

// A section or group not found names the entry that looks like a slip for it, and only that.
TEST(DatabaseConfigTest, MissingSectionOrGroupSuggestsTheSlip) {
  struct Case {
    const char* yaml;
    std::string want;
  };
  // A suggestion appears for swapped letters and for a name that differs only in case: group
  // names, unlike keys, must match exactly. When nothing is similar enough, as with "server" or
  // "deflate", the message ends without one. A database section that is a plain list counts as no
  // configuration.
  const Case cases[] = {
      {"databse:\n  default: {host: h}\n", "no database configuration found (found \"databse\": did you mean database?)"},
      {"database: [1]\nserver: {name: x}\n", "no database configuration found"},
      {"database:\n  defualt: {host: h}\n",
       "database configuration node \"default\" is not found (found \"defualt\": did you mean default?)"},
      {"database:\n  Default: [{host: h}]\n",
       "database configuration node \"default\" is not found (found \"Default\": did you mean default?)"},
      {"database:\n  stats: {host: h}\n  deflate: 1\n", "database configuration node \"default\" is not found"},
  };
  for (const Case& c : cases) {
    auto nodes = database::GroupNodes(yaml(c.yaml), "default");
    ASSERT_FALSE(nodes.ok()) << c.yaml;
    EXPECT_EQ(nodes.error().Message(), c.want) << c.yaml;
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
  // Each unit of weight counts as 100, so weights 1 and 3 give a total of 400: picks 0 to 99 fall
  // on a and 100 to 399 on b. If all weights are 0 each node counts as 1, hence a total of 200,
  // and 150 picks b. Beside a weighted node, a weight of 0 gets no share, so even pick 0 gives b.
  // Slaves are left out whatever their weight.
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
    // Stays 0 if the callback is not called, which is what the cases with a single candidate
    // expect.
    int64_t asked = 0;
    auto got = database::PickPrimary(c.nodes, "default", [&](int64_t n) {
      asked = n;
      return c.pick;
    });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Host, c.want) << "pick " << c.pick;
    EXPECT_EQ(asked, c.wantTotal);
  }
  // With no primary among the nodes the error comes before any random number is needed, so a null
  // source is accepted here.
  auto none = database::PickPrimary({node("s", 1, "slave")}, "default", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no primary node configured for database group \"default\"");
}

}  // namespace

namespace {

// Builds an environment from a map that the returned function owns, so it outlives the caller's
// argument. A missing name gives nullopt and a present one its value, possibly empty; that
// difference decides whether a key from the file is kept or emptied.
database::Environment envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every field of a node can come from the variable of its key; a set variable wins over the
// file and over a link's pieces, even when empty.
TEST(DatabaseConfigTest, EnvironmentOverridesNodeKeys) {
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> env;
    std::string group;
    size_t index;  // of the node checked
    database::Node want;
  };
  // A variable is named after the path of its key: DATABASE, the group, then the key. In a list
  // the index comes before the key, as in DATABASE_DEFAULT_1_PASS, and the name without an index
  // is not applied to any element. When the section itself is the node there is no group part, so
  // DATABASE_PASS is read and DATABASE_DEFAULT_PASS ignored. A link from the environment is split
  // like one from the file, and its host replaces the file's "old".
  const Case cases[] = {
      {"password only from the environment",
       "database:\n  default:\n    host: db\n    user: app\n    type: pgsql\n",
       {{"DATABASE_DEFAULT_PASS", "s3cret"}}, "default", 0,
       {.Host = "db", .User = "app", .Pass = "s3cret", .Type = "pgsql"}},
      {"every key, the file's values replaced",
       "database:\n  default:\n    host: db\n    port: 1\n    pass: old\n    weight: 2\n",
       {{"DATABASE_DEFAULT_HOST", "h"}, {"DATABASE_DEFAULT_PORT", "5433"}, {"DATABASE_DEFAULT_USER", "u"},
        {"DATABASE_DEFAULT_PASS", "p"}, {"DATABASE_DEFAULT_NAME", "n"}, {"DATABASE_DEFAULT_TYPE", "pgsql"},
        {"DATABASE_DEFAULT_EXTRA", "a=1"}, {"DATABASE_DEFAULT_ROLE", "master"}, {"DATABASE_DEFAULT_WEIGHT", "7"},
        {"DATABASE_DEFAULT_TIMEZONE", "UTC"}},
       "default", 0,
       {.Host = "h", .Port = "5433", .User = "u", .Pass = "p", .Name = "n", .Type = "pgsql", .Extra = "a=1",
        .Role = "master", .Weight = 7, .Timezone = "UTC"}},
      {"an empty variable empties the key", "database:\n  default:\n    host: db\n    pass: inthefile\n",
       {{"DATABASE_DEFAULT_PASS", ""}}, "default", 0, {.Host = "db"}},
      {"an empty entry takes everything from the environment", "database:\n  default: {}\n",
       {{"DATABASE_DEFAULT_HOST", "h"}, {"DATABASE_DEFAULT_PASS", "p"}}, "default", 0, {.Host = "h", .Pass = "p"}},
      {"a list element by its index",
       "database:\n  default:\n    - {host: a}\n    - {host: b}\n",
       {{"DATABASE_DEFAULT_1_PASS", "p1"}, {"DATABASE_DEFAULT_PASS", "not-for-a-list"}}, "default", 1,
       {.Host = "b", .Pass = "p1"}},
      {"another group", "database:\n  stats:\n    host: s\n",
       {{"DATABASE_STATS_PASS", "p"}, {"DATABASE_DEFAULT_PASS", "other"}}, "stats", 0, {.Host = "s", .Pass = "p"}},
      {"the section itself read as the node", "database:\n  host: self\n",
       {{"DATABASE_PASS", "p"}, {"DATABASE_DEFAULT_PASS", "other"}}, "default", 0, {.Host = "self", .Pass = "p"}},
      {"the environment wins over a link's pieces",
       "database:\n  default:\n    link: \"pgsql:app:inlink@tcp(db:1)/game\"\n",
       {{"DATABASE_DEFAULT_PASS", "p"}, {"DATABASE_DEFAULT_PORT", "2"}}, "default", 0,
       {.Host = "db", .Port = "2", .User = "app", .Pass = "p", .Name = "game", .Type = "pgsql",
        .Link = "pgsql:app:inlink@tcp(db:1)/game"}},
      {"a link from the environment is read as a link", "database:\n  default:\n    host: old\n",
       {{"DATABASE_DEFAULT_LINK", "pgsql:app:@tcp(db:1)/game"}, {"DATABASE_DEFAULT_PASS", "p"}}, "default", 0,
       {.Host = "db", .Port = "1", .User = "app", .Pass = "p", .Name = "game", .Type = "pgsql",
        .Link = "pgsql:app:@tcp(db:1)/game"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto nodes = database::GroupNodes(yaml(c.file), c.group, envOf(c.env));
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    // Guards the subscript below, which is not range-checked.
    ASSERT_GT(nodes->size(), c.index);
    const database::Node& n = (*nodes)[c.index];
    EXPECT_EQ(n.Host, c.want.Host);
    EXPECT_EQ(n.Port, c.want.Port);
    EXPECT_EQ(n.User, c.want.User);
    EXPECT_EQ(n.Pass, c.want.Pass);
    EXPECT_EQ(n.Name, c.want.Name);
    EXPECT_EQ(n.Type, c.want.Type);
    // Cases that do not name a link expect it to be empty, so no variable may create one by
    // accident.
    EXPECT_EQ(n.Link, c.want.Link);
    EXPECT_EQ(n.Extra, c.want.Extra);
    EXPECT_EQ(n.Role, c.want.Role);
    EXPECT_EQ(n.Weight, c.want.Weight);
    EXPECT_EQ(n.Timezone, c.want.Timezone);
  }
  // Variables alone make no node: the group must be in the file.
  auto none = database::GroupNodes(yaml("database:\n  other: {host: x}\n"), "default",
                                   envOf({{"DATABASE_DEFAULT_HOST", "h"}}));
  EXPECT_FALSE(none.ok());
}

// Misspelt keys are reported with the key they most likely meant; the values stay what the
// known keys give, and keys the framework knows (without effect here) are no mistake.
TEST(DatabaseConfigTest, UnknownKeysAreReportedWithTheClosestKnownKey) {
  // Mixes real slips with keys that must stay silent. Time-Zone is accepted under the loose
  // matching, and max_idle and charset are known though they have no effect here. The section's
  // own host and the misspelt "hots" of stats belong to no node of the group asked for, so neither
  // is reported.
  auto root = yaml(R"(
database:
  host: self-is-not-read
  default:
    - host: a
      password: p
      prot: 6543
      max_idle: 10
      charset: utf8
      Time-Zone: UTC
      colour: blue
    - host: b
      tpye: pgsql
  stats:
    hots: s
)");
  std::vector<database::UnknownKey> unknown;
  auto nodes = database::GroupNodes(root, "default", {}, &unknown);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  // A suggestion is only a hint: the value under "password" is not taken over as the pass, nor the
  // one under "prot" as the port.
  EXPECT_EQ((*nodes)[0].Pass, "");
  EXPECT_EQ((*nodes)[0].Port, "");
  EXPECT_EQ((*nodes)[0].Timezone, "UTC");
  std::vector<std::string> got;  // keys in the order the reader keeps them (by name)
  for (const auto& u : unknown) got.push_back(database::UnknownKeyWarning(u));
  // Nodes follow their index in the list and each is named by its full path, such as
  // database.default.0. "colour" resembles no known key, so its warning has no suggestion.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "database node \"database.default.0\": unknown key \"colour\" is ignored",
                     "database node \"database.default.0\": unknown key \"password\" is ignored (did you mean pass?)",
                     "database node \"database.default.0\": unknown key \"prot\" is ignored (did you mean port?)",
                     "database node \"database.default.1\": unknown key \"tpye\" is ignored (did you mean type?)",
                 }));
  // Emptied so that the count below covers the second call alone.
  unknown.clear();
  // Here the section itself is the node, so the warning names just "database". The nested map
  // stats is another group and must not be taken for an unknown key.
  ASSERT_TRUE(database::GroupNodes(yaml("database:\n  host: h\n  passwd: x\n  stats: {hots: s}\n"), "default", {},
                                   &unknown)
                  .ok());
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(database::UnknownKeyWarning(unknown[0]),
            "database node \"database\": unknown key \"passwd\" is ignored (did you mean pass?)");
}

}  // namespace
