// Finding the configuration file on temporary folder trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/config/config.h"
#include "tests/config/env_guard.h"
#include "tests/support/subprocess.h"

namespace {

struct LocateCase {
  const char* name;
  std::vector<std::string> files;  // relative to the tree; a trailing "/" makes a folder
  std::string fileName;
  std::string want;  // relative path, or "" when nothing should be found
};

// Search folders A, B, C under the tree, in that order.
const LocateCase kLocateCases[] = {
    {"BareNameBeforeAnyExtension", {"A/config.yaml", "C/config"}, "config", "C/config"},
    {"ExtensionOrderBeatsFolderOrder", {"A/config.yaml", "C/config.toml"}, "config", "C/config.toml"},
    {"YamlBeforeYml", {"A/config.yml", "C/manifest/config/config.yaml"}, "config", "C/manifest/config/config.yaml"},
    {"JsonIniXmlPropertiesOrder", {"A/config.properties", "B/config.xml", "C/config.ini", "C/config.json"}, "config",
     "C/config.json"},
    {"IniBeforeXmlBeforeProperties", {"A/config.properties", "B/config.xml", "C/config.ini"}, "config", "C/config.ini"},
    {"FolderOrderWithinOneExtension", {"B/config.yaml", "A/manifest/config/config.yaml"}, "config",
     "A/manifest/config/config.yaml"},
    {"FolderItselfBeforeConfigSubfolder", {"A/config/config.json", "A/config.json"}, "config", "A/config.json"},
    {"ConfigSubfolderBeforeManifestConfig", {"A/manifest/config/config.json", "A/config/config.json"}, "config",
     "A/config/config.json"},
    {"FolderNamedLikeTheFileDoesNotCount", {"A/config.toml/", "B/config.toml"}, "config", "B/config.toml"},
    {"FolderNamedConfigIsSearchedNotTaken", {"A/config/config.yaml"}, "config", "A/config/config.yaml"},
    {"KnownExtensionIsNotExtended", {"A/app.yaml.toml"}, "app.yaml", ""},
    {"NameWithKnownExtension", {"A/app.json.toml", "B/app.json"}, "app.json", "B/app.json"},
    {"UnknownExtensionIsExtended", {"B/app.conf.ini"}, "app.conf", "B/app.conf.ini"},
    {"RelativePathInEachFolder", {"B/sub/app.yaml"}, "sub/app", "B/sub/app.yaml"},
    {"NothingFound", {"A/other.yaml", "config.yaml"}, "config", ""},
};

class LocateTable : public testing::TestWithParam<LocateCase> {};

TEST_P(LocateTable, FindsTheExpectedFile) {
  const LocateCase& c = GetParam();
  testsupport::TempDir tree;
  for (const char* f : {"A/", "B/", "C/"}) tree.Mkdir(f);
  for (const auto& f : c.files) {
    if (f.back() == '/') tree.Mkdir(f);
    else tree.Write(f, "a = 1\n");
  }
  conf::Discovery d{c.fileName, {tree.path() + "/A", tree.path() + "/B", tree.path() + "/C"}};
  auto got = conf::Locate(d);
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_NE(got.error().Message().find("not found"), std::string::npos) << got.error().Message();
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tree.path() + "/" + c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Discovery, LocateTable, testing::ValuesIn(kLocateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Locate, AbsoluteFileName) {
  testsupport::TempDir tree;
  std::string path = tree.Write("x/app.toml", "a = 1\n");
  EXPECT_EQ(*conf::Locate({path, {"/nonexistent"}}), path);
  auto extended = conf::Locate({tree.path() + "/x/app", {}});
  ASSERT_TRUE(extended.ok()) << extended.error().Message();
  EXPECT_EQ(*extended, path);
}

TEST(ProcessDiscovery, ConfiguredFolderReplacesTheSearchList) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  env.Set("KWIL_CONFIG_PATH", tree.path());
  auto d = conf::ProcessDiscovery();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->fileName, "config");
  EXPECT_EQ(d->folders, std::vector<std::string>{tree.path()});
}

TEST(ProcessDiscovery, CommandLineWinsOverEnvironment) {
  configtest::EnvGuard env;
  testsupport::TempDir env_dir, cli_dir;
  env.Set("KWIL_CONFIG_PATH", env_dir.path());
  env.Set("KWIL_CONFIG_FILE", "from-env.yaml");
  std::string path_opt = "--kwil.config.path=" + cli_dir.path();
  const char* argv[] = {"test", path_opt.c_str(), "-kwil.config.file=from-cli.json"};
  base::SetCommandLine(3, argv);
  auto d = conf::ProcessDiscovery();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->fileName, "from-cli.json");
  EXPECT_EQ(d->folders, std::vector<std::string>{cli_dir.path()});
}

TEST(ProcessDiscovery, MissingConfiguredFolderIsAnErrorAndNoFile) {
  configtest::EnvGuard env;
  env.Set("KWIL_CONFIG_PATH", "/nonexistent/kwil-config-folder");
  auto d = conf::ProcessDiscovery();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("\"/nonexistent/kwil-config-folder\" does not exist"), std::string::npos)
      << d.error().Message();
  EXPECT_FALSE(conf::ProcessFile().ok());
  EXPECT_FALSE(conf::FileValue("server.address").ok());
}

TEST(ProcessDiscovery, DefaultFoldersAndMainSourceFolderOnlyWhenPresent) {
  configtest::EnvGuard env;
  testsupport::TempDir source;
  std::string cwd = std::filesystem::current_path().string();
  std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  conf::SetMainSourceFolder("/nonexistent/kwil-source");
  auto without = conf::ProcessDiscovery();
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->folders.front(), cwd);
  EXPECT_EQ(without->folders.back(), exe_dir);
  EXPECT_EQ(std::count(without->folders.begin(), without->folders.end(), "/nonexistent/kwil-source"), 0);

  conf::SetMainSourceFolder(source.path());
  auto with = conf::ProcessDiscovery();
  conf::SetMainSourceFolder("");
  ASSERT_TRUE(with.ok());
  ASSERT_GE(with->folders.size(), 2u);
  EXPECT_EQ(with->folders[0], cwd);
  EXPECT_EQ(with->folders[1], source.path());
}

TEST(ProcessFile, LoadsTheConfiguredFileOnceUntilReset) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  tree.Write("custom.toml", "[server]\naddress = 9090\n");
  env.Set("KWIL_CONFIG_PATH", tree.path());
  env.Set("KWIL_CONFIG_FILE", "custom");
  auto v = conf::FileValue("server.address");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_NE(*v, nullptr);
  EXPECT_EQ(conf::ToText(**v), "9090");

  // Cached: a changed file is not seen until the reader is reset.
  tree.Write("custom.toml", "[server]\naddress = 7070\n");
  EXPECT_EQ(conf::ToText(**conf::FileValue("server.address")), "9090");
  conf::TEST_Reset();
  EXPECT_EQ(conf::ToText(**conf::FileValue("server.address")), "7070");
}

TEST(ProcessFile, ReaderFailureIsDistinctFromMissingKey) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  env.Set("KWIL_CONFIG_PATH", tree.path());
  tree.Write("config.json", "{\"a\": 1}");
  auto missing = conf::FileValue("b");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, nullptr);

  tree.Write("config.json", "{\"a\": ");
  conf::TEST_Reset();
  auto broken = conf::FileValue("a");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find("config.json"), std::string::npos) << broken.error().Message();
}

}  // namespace
