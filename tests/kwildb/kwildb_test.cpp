/*
 * Checks how kwildb::GetConn chooses a driver by the node's Type. A fake driver answers each
 * request with an error that names the host, so the message and lastHost show whether it was
 * reached, and no database is needed. The driver map is shared by the whole process, so each test
 * that registers drivers calls Init() first.
 */
#include "common/kwil/kwildb/kwildb.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class FakeDriver : public kwildb::Driver {
 public:
  // Fails on purpose: the host in the error text proves that the node was passed on and that the
  // result came from here.
  base::Result<std::shared_ptr<orm::DB>> GetConn(const kwildb::DatabaseNode& node) override {
    lastHost = node.Host;
    return base::Error::New("fake driver: " + node.Host);
  }
  std::string lastHost;
};

TEST(KwildbTest, MissingDriverTextForEveryUnknownType) {
  struct Case {
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"PGSQL",
       "\ncannot find database driver for specified database type \"PGSQL\", did you misspell type "
       "name \"PGSQL\" or forget importing the database driver? possible reference: "
       "docs/database-drivers.md\n无法找到指定数据库类型的数据库驱动 \"PGSQL\"，您是否拼写错误了类型名称 "
       "\"PGSQL\" 或者忘记导入数据库驱动？参考:docs/database-drivers.md"},
      {"postgres",
       "\ncannot find database driver for specified database type \"postgres\", did you misspell "
       "type name \"postgres\" or forget importing the database driver? possible reference: "
       "docs/database-drivers.md\n无法找到指定数据库类型的数据库驱动 \"postgres\"，您是否拼写错误了类型名称 "
       "\"postgres\" 或者忘记导入数据库驱动？参考:docs/database-drivers.md"},
      {"",
       "\ncannot find database driver for specified database type \"\", did you misspell type name "
       "\"\" or forget importing the database driver? possible reference: "
       "docs/database-drivers.md\n无法找到指定数据库类型的数据库驱动 \"\"，您是否拼写错误了类型名称 \"\" "
       "或者忘记导入数据库驱动？参考:docs/database-drivers.md"},
  };
  kwildb::Init();
  FakeDriver fake;
  // With "pgsql" registered, "PGSQL" misses by case alone, so the lookup has to compare the type
  // exactly.
  kwildb::Register("pgsql", &fake);
  for (const Case& c : cases) {
    kwildb::DatabaseNode node;
    node.Type = c.type;
    auto db = kwildb::GetConn(node);
    ASSERT_FALSE(db.ok()) << c.type;
    EXPECT_EQ(db.error().Message(), c.want);
    EXPECT_FALSE(db.error().Stack().empty()) << "the error records where it was made";
    EXPECT_FALSE(db.error().Cause()) << "no code or cause attached";
  }
  EXPECT_TRUE(fake.lastHost.empty()) << "no driver was asked";
}

TEST(KwildbTest, RegisteredDriverServesItsExactTypeAndLaterRegistrationReplaces) {
  kwildb::Init();
  FakeDriver first, second;
  kwildb::Register("pgsql", &first);
  // The same name again: the second pointer takes the place of the first, so only `second` sees
  // the host below.
  kwildb::Register("pgsql", &second);
  kwildb::DatabaseNode node;
  node.Type = "pgsql";
  node.Host = "db";
  auto db = kwildb::GetConn(node);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "fake driver: db") << "the driver's own result comes back";
  EXPECT_EQ(second.lastHost, "db");
  EXPECT_TRUE(first.lastHost.empty());
  // Init() empties the map, which also drops the pointers to these two locals before they go out
  // of scope.
  kwildb::Init();
  EXPECT_TRUE(kwildb::driverMap.empty());
}

TEST(KwildbTest, DriversPageExists) {
  EXPECT_EQ(access(KWIL_SOURCE_DIR "/docs/database-drivers.md", R_OK), 0);
}

}  // namespace
