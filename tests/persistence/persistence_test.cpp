#include "tests/persistence/fixture.h"

namespace persistencetest {
namespace {

TEST(ModelTest, BaseRecordNamesItsTableAndGroup) {
  kwil::Model m;
  EXPECT_EQ(m.TableName(), "this_table_should_not_exist");
  EXPECT_EQ(m.GroupName(), "default");
  EXPECT_EQ(m.ID, 0u);
  EXPECT_FALSE(m.CreateTime || m.UpdateTime || m.DeletedAt);
}

TEST_F(PersistenceTest, AutoMigrateOffTouchesNothingEvenWithBrokenSection) {
  Setup("database:\n  default:\n    link: not a link\n    pass: hunter2\n", false);
  NamedModel a("default", "config_a"), b("", "config_b");
  EXPECT_FALSE(FatalOf(a));
  EXPECT_FALSE(FatalOf(b));
  EXPECT_TRUE(kwil::GormDBS.empty());
  EXPECT_TRUE(migrator_.tables.empty());
}

TEST_F(PersistenceTest, EveryConfigurationFaultEndsInFailedToConnect) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string cause;  // a piece of the kept cause
  };
  const Case cases[] = {
      {"no database section", "server:\n  name: x\n", "no database configuration found"},
      {"group not configured", "database:\n  stats: {host: db, type: pgsql}\n",
       "database configuration node \"default\" is not found"},
      {"link not in link form", "database:\n  default: {link: \"host=db password=hunter2\"}\n",
       "invalid link configuration"},
      {"no primary", "database:\n  default: [{host: db, type: pgsql, role: slave}]\n",
       "no primary node"},
      {"unregistered type", "database:\n  default: {host: db, type: mysql}\n",
       "cannot find database driver for specified database type \"mysql\""},
      {"bad extra", "database:\n  default: {host: db, type: pgsql, extra: \"a=%zz\"}\n",
       "invalid URL escape"},
  };
  for (const Case& c : cases) {
    Setup(c.yaml, true);
    NamedModel m("default", "config_a");
    base::Error err = FatalOf(m);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), "failed to connect database") << c.what;
    EXPECT_NE(err.Cause().Message().find(c.cause), std::string::npos) << c.what << ": " << err.Cause().Message();
    EXPECT_NE(base::FatalReport(err).find(c.cause), std::string::npos) << "the report shows the cause";
    EXPECT_EQ(base::FatalReport(err).find("hunter2"), std::string::npos) << c.what;
    EXPECT_TRUE(kwil::GormDBS.empty()) << c.what;
    EXPECT_TRUE(migrator_.tables.empty()) << c.what;
  }
}

}  // namespace
}  // namespace persistencetest
