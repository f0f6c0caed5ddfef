#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "platform/database/database.h"

namespace {

using Node = kwildb::DatabaseNode;

Node fields(std::string pass, std::string name, std::string timezone, std::string extra) {
  Node n;
  n.User = "app";
  n.Pass = std::move(pass);
  n.Host = "db";
  n.Port = "5432";
  n.Name = std::move(name);
  n.Type = "pgsql";
  n.Timezone = std::move(timezone);
  n.Extra = std::move(extra);
  return n;
}

Node linked(std::string link, std::string name, std::string timezone = "", std::string extra = "") {
  Node n;
  n.Link = std::move(link);
  n.Name = std::move(name);
  n.Timezone = std::move(timezone);
  n.Extra = std::move(extra);
  return n;
}

// The strings below are written for an environment without PGSSLMODE; the tests that set it
// restore it.
class ScopedSSLMode {
 public:
  explicit ScopedSSLMode(std::optional<std::string> value) {
    if (const char* old = std::getenv("PGSSLMODE")) saved_ = old;
    if (value) setenv("PGSSLMODE", value->c_str(), 1);
    else unsetenv("PGSSLMODE");
  }
  ~ScopedSSLMode() {
    if (saved_) setenv("PGSSLMODE", saved_->c_str(), 1);
    else unsetenv("PGSSLMODE");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ConnStringTest, Table) {
  ScopedSSLMode noMode(std::nullopt);
  struct Case {
    const char* what;
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {"plain fields", fields("pw", "game", "", ""),
       "user=app password=pw host=db port=5432 dbname=game sslmode=disable"},
      {"no password: no pair, so that PGPASSWORD and the password file apply",
       fields("", "game", "Asia/Shanghai", "connect_timeout=5"),
       "user=app host=db port=5432 dbname=game sslmode=disable timezone=Asia/Shanghai connect_timeout=5"},
      {"empty name has no dbname", fields("pw", "", "", ""),
       "user=app password=pw host=db port=5432 sslmode=disable"},
      {"empty user, host, port: no pairs, so that PGUSER, PGHOST, PGPORT and the defaults apply",
       [] {
         Node n = fields("", "", "", "");
         n.User = n.Host = n.Port = "";
         return n;
       }(),
       "sslmode=disable"},
      {"only the port left out", [] {
         Node n = fields("pw", "game", "", "");
         n.Port = "";
         return n;
       }(),
       "user=app password=pw host=db dbname=game sslmode=disable"},
      {"two extra pairs, decoded, by key", fields("pw", "g", "", "b=2&a=x+y%21"),
       "user=app password=pw host=db port=5432 dbname=g sslmode=disable a='x y!' b=2"},
      {"values with blank, quote, backslash", fields("a b'c\\d", "g", "", ""),
       "user=app password='a b\\'c\\\\d' host=db port=5432 dbname=g sslmode=disable"},
      {"injection attempt stays one value", fields("x host=evil", "g", "", ""),
       "user=app password='x host=evil' host=db port=5432 dbname=g sslmode=disable"},
      {"link: dbname replaced", linked("host=db dbname=old", "new"), "host=db dbname=new"},
      {"link: every dbname replaced", linked("dbname=a host=db dbname=b.c-d", "n"),
       "dbname=n host=db dbname=n"},
      {"link: empty name keeps it, timezone and extra ignored",
       linked("postgres://u@db/game", "", "UTC", "a=1"), "postgres://u@db/game"},
      {"link in the framework's form goes by the fields",
       [] {
         Node n = fields("pw", "game", "UTC", "");
         n.Link = "pgsql:app:pw@tcp(db:5432)/game";
         return n;
       }(),
       "user=app password=pw host=db port=5432 dbname=game sslmode=disable timezone=UTC"},
  };
  for (const Case& c : cases) {
    auto got = pgsql::ConnString(c.node);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// A link's query string sets node fields; those keys must not also reach the server as
// run-time parameters (weight is unknown to it, role switches the session's role).
TEST(ConnStringTest, LinkKeysThatSetNodeFieldsAreNotSentToTheServer) {
  ScopedSSLMode noMode(std::nullopt);
  struct Case {
    const char* query;
    std::string want;
  };
  const std::string base = "user=app password=pw host=127.0.0.1 port=5432 dbname=game sslmode=disable";
  const Case cases[] = {
      {"weight=3", base + " connect_timeout=10"},
      {"role=master", base + " connect_timeout=10"},
      {"Weight=3&ROLE=slave&type=pgsql&pass=pw&extra=x", base + " connect_timeout=10"},
      {"timezone=UTC", base + " options='-c timezone=UTC' connect_timeout=10"},
      {"time_zone=UTC&timezone=Asia/Shanghai", base + " options='-c timezone=Asia/Shanghai' connect_timeout=10"},
      {"name=other&connect_timeout=5&application_name=x",
       "user=app password=pw host=127.0.0.1 port=5432 dbname=other sslmode=disable application_name=x "
       "connect_timeout=5"},
      {"search_path=s&role=r", base + " options='-c search_path=s' connect_timeout=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string link = std::string("pgsql:app:pw@tcp(127.0.0.1:5432)/game?") + c.query;
    conf::Value root = {{"database", {{"default", {{"link", link}}}}}};
    auto nodes = database::GroupNodes(root, "default");
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    auto got = pgsql::LibpqConnString(nodes->front());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// libpq's parse errors quote pieces of the string; none of the password may come through, and
// nothing connects. The failure is the caller's to report: no log line says it a second time.
TEST(ConnStringTest, UnparsableLinkFailsWithoutEchoingIt) {
  struct Case {
    std::string link;
    const char* secret;
    const char* want;
  };
  const Case cases[] = {
      {"postgresql://app:S3cret%zz@192.0.2.1/game", "S3cret", "invalid percent escape in the URL"},
      {"host=192.0.2.1 password=TopSecret hunter2", "hunter2", "a word without \"=\""},
      {"host=192.0.2.1 password=TopSecret b=c", "TopSecret", "an unknown connection option"},
      {"host=192.0.2.1 password='hunter2", "hunter2", "without its closing quote"},
      {"postgresql://app:hunter2@[::1/game", "hunter2", "IPv6 host address"},
      {"postgresql://app:hunter2@192.0.2.1/game?hunter2x=1", "hunter2", "unknown query parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Node n;
    n.Type = "pgsql";
    n.Link = c.link;
    testing::internal::CaptureStdout();
    auto db = pgsql::DriverPgsql().GetConn(n);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db.ok());
    const std::string& msg = db.error().Message();
    EXPECT_TRUE(msg.starts_with("failed to connect to database: invalid connection string: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
    EXPECT_EQ(log, "") << "the failure is said twice";
  }
}

TEST(ConnStringTest, BadEscapeInExtraFailsWithoutConnecting) {
  Node n = fields("pw", "g", "", "a=%zz");
  n.Host = "192.0.2.1";  // would hang if anything tried to connect
  auto s = pgsql::ConnString(n);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid URL escape \"%zz\"");
  pgsql::DriverPgsql driver;
  auto db = driver.GetConn(n);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "invalid URL escape \"%zz\"");
}

// libpq stops reading at a NUL byte, which would drop the settings after it: refused, naming
// the piece that holds it and quoting no value.
TEST(ConnStringTest, NulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  struct Case {
    Node node;
    std::string want;
  };
  Node port = fields("pw", "game", "", "");
  port.Port = "5432\0 sslmode=require"s;
  const Case cases[] = {
      {fields("hunter2\0x"s, "game", "", ""), "the value of \"password\""},
      {port, "the value of \"port\""},
      {fields("pw", "game", "", "application_name=a%00b"), "a pair of extra"},
      {fields("pw", "game", "", "a%00=b"), "a pair of extra"},
      {linked("host=db password=hunter2\0 port=1"s, ""), "the link"},
      {linked("host=db dbname=x", "ga\0me"s), "the database name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (auto build : {&pgsql::ConnString, &pgsql::LibpqConnString}) {
      auto s = build(c.node);
      ASSERT_FALSE(s.ok()) << *s;
      EXPECT_EQ(s.error().Message(),
                "failed to connect to database: invalid connection string: " + c.want + " holds a NUL byte");
    }
  }
}

TEST(ConnStringTest, RunTimeParametersGoThroughOptions) {
  ScopedSSLMode noMode(std::nullopt);
  struct Case {
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {fields("", "game", "Asia/Shanghai", "connect_timeout=5"),
       "user=app host=db port=5432 dbname=game sslmode=disable connect_timeout=5 "
       "options='-c timezone=Asia/Shanghai'"},
      {fields("pw", "g", "", "application_name=x&search_path=a b&options=-c geqo=off"),
       "user=app password=pw host=db port=5432 dbname=g sslmode=disable application_name=x "
       "options='-c geqo=off -c search_path=a\\\\ b' connect_timeout=10"},
      {linked("host=db dbname=old", "new"), "host=db dbname=new"},
  };
  for (const Case& c : cases) {
    auto got = pgsql::LibpqConnString(c.node);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// PGSSLMODE replaces the fixed "disable" unless Extra sets sslmode, whose pair comes later and
// so wins in libpq; a link that is a libpq string or URL is left to libpq, which reads
// PGSSLMODE itself.
TEST(ConnStringTest, SSLModeFromTheEnvironmentUnlessExtraSetsIt) {
  struct Case {
    std::optional<std::string> env;
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, fields("pw", "g", "", ""), "user=app password=pw host=db port=5432 dbname=g sslmode=disable"},
      {"", fields("pw", "g", "", ""), "user=app password=pw host=db port=5432 dbname=g sslmode=disable"},
      {"verify-full", fields("pw", "g", "", ""),
       "user=app password=pw host=db port=5432 dbname=g sslmode=verify-full"},
      {"require", fields("pw", "g", "", "sslmode=disable"),
       "user=app password=pw host=db port=5432 dbname=g sslmode=require sslmode=disable"},
      {"require", linked("host=db dbname=old", "new"), "host=db dbname=new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedSSLMode mode(c.env);
    auto got = pgsql::ConnString(c.node);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConnStringTest, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(pgsql::IsLoopbackAddress(a)) << a;
  }
  for (const char* a : {"192.0.2.2", "128.0.0.1", "10.0.0.1", "::", "fd00::2", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(pgsql::IsLoopbackAddress(a)) << a;
  }
}

}  // namespace
