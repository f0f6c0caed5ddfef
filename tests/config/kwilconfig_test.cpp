// The settings record: environment first, then the file, then the defaults.
#include "common/kwil/kwilconfig/kwilconfig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/config/env_guard.h"
#include "tests/support/subprocess.h"

namespace {

// Builds the settings record from a chosen mix of environment variables and a config.yaml, then
// checks which source won for each field. UseFile writes the file into the test's own folder and
// points KWIL_CONFIG_PATH at it, and newConfig then reads through the freshly reset reader. The
// guard clears the watched variables when the fixture is built, so a test sees just the values it
// sets itself. Such changes belong before the newConfig call they should affect. The ServerList
// and bundled file tests at the end stand apart from the fixture, as they read neither the
// environment nor the folder.
class Settings : public testing::Test {
 protected:
  // Points the reader at a folder of its own; `yaml` is the content of its config.yaml, or
  // no file at all when null.
  void UseFile(const char* yaml) {
    // Set resets the reader too, but at this point the file does not exist yet. The reset after
    // the write drops anything found before it. Null leaves the folder as it is and does not
    // delete a file written by an earlier call.
    env_.Set("KWIL_CONFIG_PATH", dir_.path());
    if (yaml) dir_.Write("config.yaml", yaml);
    conf::TEST_Reset();
  }
  // Declared before dir_, so it is destroyed after it: the variables are restored and the reader
  // is reset once the folder object is gone.
  configtest::EnvGuard env_;
  testsupport::TempDir dir_;
};

// The ASSERT checks guard the pointers used right after them. A failing ASSERT returns from this
// helper alone, so the calling test carries on.
void ExpectDefaults(const kwilconfig::sConfig& c) {
  EXPECT_FALSE(c.AutoMigrate);
  EXPECT_EQ(c.Name, "");
  EXPECT_FALSE(c.Eps);
  EXPECT_EQ(c.Address, "8080");
  ASSERT_NE(c.File, nullptr);
  EXPECT_EQ(c.File->Mode, "none");
  EXPECT_EQ(c.File->Domain, "http://127.0.0.1:8300");
  ASSERT_NE(c.File->Oss, nullptr);
  EXPECT_EQ(c.File->Oss->Endpoint, "127.0.0.1:9000");
  EXPECT_EQ(c.File->Oss->AccessKeyID, "");
  EXPECT_TRUE(c.File->Oss->SecretAccessKey.empty());
  EXPECT_FALSE(c.File->Oss->UseSSL);
  EXPECT_EQ(c.File->Oss->BucketName, "vorlane");
  EXPECT_EQ(c.File->Oss->Location, "us-east-1");
  EXPECT_EQ(c.GameOnlineID, 0u);
  const kwilconfig::ServerList& s = c.ServerInfo;
  EXPECT_EQ(s.OnlineID, 0u);
  EXPECT_TRUE(s.Name.empty() && s.IP.empty() && s.LoginAddr.empty() && s.Account.empty() && s.Password.empty());
  EXPECT_TRUE(s.Desc.empty() && s.OldScreen.empty() && s.CanPort.empty() && !s.ExpireTime);
  // One sum covers five numeric fields, so a failure shows the total and not which field was set.
  EXPECT_EQ(s.Port + s.IsOpen + s.IsVip + s.IsDebug + s.Owner, 0u);
}

TEST_F(Settings, DefaultsWithoutFileOrEnvironment) {
  UseFile(nullptr);
  ExpectDefaults(*kwilconfig::newConfig());
}

TEST_F(Settings, InvalidFileGivesDefaults) {
  // Both brackets are left open. Nothing before the error may be kept either: AutoMigrate stays
  // false and the address is 8080, not 9090.
  UseFile("vorlane:\n  autoMigrate: [true\nserver: {address: 9090\n");
  ExpectDefaults(*kwilconfig::newConfig());
}

TEST_F(Settings, MissingConfiguredFolderGivesDefaults) {
  env_.Set("KWIL_CONFIG_PATH", dir_.path() + "/absent");
  ExpectDefaults(*kwilconfig::newConfig());
}

// Every value differs from the one in ExpectDefaults, so a key that is not read shows up as a
// failure. The booleans come in three forms: a YAML true, the text "on" and the number 1.
TEST_F(Settings, EveryKeyFromTheFile) {
  UseFile(
      "vorlane:\n"
      "  autoMigrate: true\n"
      "  eps: \"on\"\n"
      "  file:\n"
      "    mode: oss\n"
      "    domain: https://files.example\n"
      "    oss: {endpoint: 'store:9000', accessKeyID: AK, secretAccessKey: SK, useSSL: 1,"
      " bucketName: b, location: eu}\n"
      "server:\n"
      "  name: alpha\n"
      "  address: 9090\n");
  auto c = kwilconfig::newConfig();
  EXPECT_TRUE(c->AutoMigrate);
  EXPECT_TRUE(c->Eps);
  EXPECT_EQ(c->Name, "alpha");
  EXPECT_EQ(c->Address, "9090");
  EXPECT_EQ(c->File->Mode, "oss");
  EXPECT_EQ(c->File->Domain, "https://files.example");
  EXPECT_EQ(c->File->Oss->Endpoint, "store:9000");
  EXPECT_EQ(c->File->Oss->AccessKeyID, "AK");
  EXPECT_EQ(c->File->Oss->SecretAccessKey, "SK");
  EXPECT_TRUE(c->File->Oss->UseSSL);
  EXPECT_EQ(c->File->Oss->BucketName, "b");
  EXPECT_EQ(c->File->Oss->Location, "eu");
}

TEST_F(Settings, EnvironmentOverridesAndEmptyMeansDefault) {
  // The file says true and 9090, so "off" giving false proves that the environment wins. An empty
  // variable does not fall back to the file: it gives the built-in default, false here and 8080
  // for the address.
  UseFile("vorlane: {autoMigrate: true}\nserver: {address: 9090}\n");
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{"off", false}, Case{"No", false}, Case{"yes", true}, Case{"1", true},
                        Case{"", false}}) {
    env_.Set("VORLANE_AUTOMIGRATE", c.value);
    EXPECT_EQ(kwilconfig::newConfig()->AutoMigrate, c.want) << "VORLANE_AUTOMIGRATE=" << c.value;
  }
  env_.Set("SERVER_ADDRESS", "");
  EXPECT_EQ(kwilconfig::newConfig()->Address, "8080");
  env_.Set("SERVER_ADDRESS", "7000");
  EXPECT_EQ(kwilconfig::newConfig()->Address, "7000");
  // Unsetting differs from setting to empty: with no variable at all, the file's 9090 is visible
  // again.
  env_.Set("SERVER_ADDRESS", std::nullopt);
  EXPECT_EQ(kwilconfig::newConfig()->Address, "9090");
}

// A boolean setting whose value is no word for true or false still reads as true, as the
// conversion says, but the operator is told: one warning naming the key, the value, where it
// came from and the words read as false. Known words and numbers say nothing.
TEST_F(Settings, BooleanSlipsReadAsTrueWithOneWarning) {
  // useSSL holds a slip in every round, so one warning is always expected from the file. The
  // number 2 for eps reads as true and must add no warning.
  UseFile("vorlane: {eps: 2, file: {oss: {useSSL: enable}}}\n");
  struct Case {
    const char* value;  // of VORLANE_AUTOMIGRATE
    bool want;
    bool warned;
  };
  const Case cases[] = {
      {"flase", true, true}, {"ture", true, true}, {"enabled", true, true}, {"yes", true, false},
      {"OFF", false, false}, {"t", true, false},   {"0", false, false},      {"No", false, false},
  };
  const std::string sslWarning =
      "setting vorlane.file.oss.useSSL is \"enable\" (from the configuration file), which reads as true: only 0, f, "
      "false, no and off, in any letter case, read as false\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env_.Set("VORLANE_AUTOMIGRATE", c.value);
    // The capture covers just the building of the record, where the warnings are printed. It must
    // be ended in each round before the next one starts.
    testing::internal::CaptureStdout();
    auto config = kwilconfig::newConfig();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config->AutoMigrate, c.want);
    EXPECT_TRUE(config->Eps);
    EXPECT_TRUE(config->File->Oss->UseSSL);
    const std::string warning = std::string("setting vorlane.autoMigrate is \"") + c.value +
                                "\" (from VORLANE_AUTOMIGRATE), which reads as true: only 0, f, false, no and off, in "
                                "any letter case, read as false\n";
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
    // For "flase" there are two lines, one for autoMigrate and one for useSSL; for "yes" only the
    // useSSL line is left. A warning about eps would raise the count and fail here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.warned ? 2 : 1) << out;
    // The useSSL warning comes last, so the one for autoMigrate has to be printed before it.
    EXPECT_TRUE(out.ends_with(sslWarning)) << out;
  }
}

TEST_F(Settings, NumberZeroAndLetterCase) {
  // The number 0 counts as empty, so the address falls back to 8080. The key automigrate differs
  // from autoMigrate in case and is not found, which leaves the default false.
  UseFile("server: {address: 0}\nvorlane: {automigrate: true}\n");
  auto c = kwilconfig::newConfig();
  EXPECT_EQ(c->Address, "8080");
  EXPECT_FALSE(c->AutoMigrate);
}

TEST_F(Settings, GetCfgWithDefaultKeepsTheFoundType) {
  UseFile("redis: {kwil: {db: 3}}\nlist: [a]\nempty: {}\n");
  // The number stays a number: the result equals 3, not the text "3". An empty section counts as
  // missing and yields the default, just as an absent key does.
  EXPECT_EQ(kwilconfig::GetCfgWithDefault(nullptr, "redis.kwil.db", 9), 3);
  EXPECT_EQ(kwilconfig::GetCfgWithDefault(nullptr, "list.0", "d"), "a");
  EXPECT_EQ(kwilconfig::GetCfgWithDefault(nullptr, "empty", "d"), "d");
  EXPECT_EQ(kwilconfig::GetCfgWithDefault(nullptr, "absent", 5), 5);
}

TEST_F(Settings, InitPublishesTheRecord) {
  UseFile("server: {name: beta}\n");
  // Init stores the record in the global Config, which nothing here clears, so it outlives this
  // test.
  kwilconfig::Init();
  ASSERT_NE(kwilconfig::Config, nullptr);
  EXPECT_EQ(kwilconfig::Config->Name, "beta");
}

TEST(ServerList, GetIDWrapsIn32Bits) {
  struct Case {
    uint32_t online;
    uint32_t port;
    const char* want;
  };
  // The ID is OnlineID * 100000 + Port modulo 2^32, written in decimal. 42950 * 100000 is
  // 4295000000, and less 4294967296 that leaves 32704. Different pairs can therefore share an ID:
  // 42949 with 67296 gives "0", as 0 with 0 does.
  for (const Case& c : {Case{1, 2, "100002"}, Case{0, 0, "0"}, Case{42950, 0, "32704"},
                        Case{42949, 67295, "4294967295"}, Case{42949, 67296, "0"}}) {
    kwilconfig::ServerList s;
    s.OnlineID = c.online;
    s.Port = c.port;
    EXPECT_EQ(s.GetID(), c.want) << c.online << "," << c.port;
  }
}

}  // namespace

namespace {

// The shipped file must keep the check executable in memory mode with migration off.
TEST(BundledConfiguration, MemoryModeWithoutMigration) {
  auto v = conf::LoadFile(KWIL_SOURCE_DIR "/manifest/config/config.yaml");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const conf::Value* migrate = conf::Lookup(*v, "vorlane.autoMigrate");
  // The key has to be written out in the file; leaving it to the default fails here.
  ASSERT_NE(migrate, nullptr);
  EXPECT_FALSE(conf::ToBool(*migrate));
  // IsEmpty accepts the null that Lookup returns for a missing key, so redis.kwil may be absent or
  // empty, while database must not be found at all.
  EXPECT_TRUE(conf::IsEmpty(conf::Lookup(*v, "redis.kwil")));
  EXPECT_EQ(conf::Lookup(*v, "database"), nullptr);
}

}  // namespace
