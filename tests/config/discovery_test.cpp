// Finding the configuration file on temporary folder trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/config/config.h"
#include "tests/config/env_guard.h"
#include "tests/support/subprocess.h"

namespace {

// Builds small folder trees in temporary folders and checks which configuration file is found,
// what is read from it and what the errors say. The tests follow the path of a lookup:
// ProcessDiscovery turns the command line, environment and defaults into a file name and a folder
// list, Locate searches with those, and ProcessFile and FileValue load the result and read keys.
// The loaded file is state shared by the whole process, so a test that changes the file midway
// calls TEST_Reset before it expects the new content.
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

// Holds no state of its own; it exists to run the body below once for each row of the table.
class LocateTable : public testing::TestWithParam<LocateCase> {};

// Folders are searched in the order A, B, C, but the extension is the outer order: with
// A/config.yaml and C/config.toml present, .toml is tried in all three folders before .yaml is
// tried at all, so C/config.toml wins.
TEST_P(LocateTable, FindsTheExpectedFile) {
  const LocateCase& c = GetParam();
  testsupport::TempDir tree;
  // All three folders exist in every row, so a row that puts nothing in one of them tests an empty
  // folder, not a missing one.
  for (const char* f : {"A/", "B/", "C/"}) tree.Mkdir(f);
  for (const auto& f : c.files) {
    if (f.back() == '/') tree.Mkdir(f);
    else tree.Write(f, "a = 1\n");
  }
  conf::Discovery d{c.fileName, {tree.path() + "/A", tree.path() + "/B", tree.path() + "/C"}};
  auto got = conf::Locate(d);
  // An empty want turns the row round: the search has to fail, and fail for the reason "not
  // found".
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_NE(got.error().Message().find("not found"), std::string::npos) << got.error().Message();
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Compares the full path as text, so the result must be built from the folder as given,
    // without being rewritten.
    EXPECT_EQ(*got, tree.path() + "/" + c.want);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Discovery, LocateTable, testing::ValuesIn(kLocateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Locate, AbsoluteFileName) {
  testsupport::TempDir tree;
  std::string path = tree.Write("x/app.toml", "a = 1\n");
  // An absolute name is taken as it is; the folder list names a folder that does not exist and
  // plays no part.
  EXPECT_EQ(*conf::Locate({path, {"/nonexistent"}}), path);
  // Extensions are still added to an absolute name: x/app is not there, x/app.toml is. The empty
  // folder list shows that none is needed.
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
  // The list is exactly this one folder: the working folder and the executable's folder are
  // dropped, not moved further back.
  EXPECT_EQ(d->folders, std::vector<std::string>{tree.path()});
}

TEST(ProcessDiscovery, CommandLineWinsOverEnvironment) {
  configtest::EnvGuard env;
  // Two different folders, so that the result shows which source was used.
  testsupport::TempDir env_dir, cli_dir;
  env.Set("KWIL_CONFIG_PATH", env_dir.path());
  env.Set("KWIL_CONFIG_FILE", "from-env.yaml");
  // Kept in a variable because argv below holds a pointer into its text.
  std::string path_opt = "--kwil.config.path=" + cli_dir.path();
  // One option has two dashes and the other has one; both spellings have to be accepted.
  const char* argv[] = {"test", path_opt.c_str(), "-kwil.config.file=from-cli.json"};
  // The count includes the program name in argv[0].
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
  // The folder error carries through to the callers: reading a key fails as well, instead of
  // reporting that the key is absent.
  EXPECT_FALSE(conf::ProcessFile().ok());
  EXPECT_FALSE(conf::FileValue("server.address").ok());
}

TEST(ProcessDiscovery, DefaultFoldersAndMainSourceFolderOnlyWhenPresent) {
  configtest::EnvGuard env;
  testsupport::TempDir source;
  std::string cwd = std::filesystem::current_path().string();
  // Read from /proc, so the expected folder is that of the running test executable, whatever the
  // working folder is.
  std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  conf::SetMainSourceFolder("/nonexistent/kwil-source");
  auto without = conf::ProcessDiscovery();
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->folders.front(), cwd);
  EXPECT_EQ(without->folders.back(), exe_dir);
  // A source folder that does not exist is left out of the list without an error, unlike a missing
  // folder named by KWIL_CONFIG_PATH.
  EXPECT_EQ(std::count(without->folders.begin(), without->folders.end(), "/nonexistent/kwil-source"), 0);

  conf::SetMainSourceFolder(source.path());
  auto with = conf::ProcessDiscovery();
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the setting
  // would stay for later tests in the process.
  conf::SetMainSourceFolder("");
  ASSERT_TRUE(with.ok());
  ASSERT_GE(with->folders.size(), 2u);
  EXPECT_EQ(with->folders[0], cwd);
  // The source folder goes right after the working folder, so its files win over those beside the
  // executable.
  EXPECT_EQ(with->folders[1], source.path());
}

TEST(ProcessFile, LoadsTheConfiguredFileOnceUntilReset) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  tree.Write("custom.toml", "[server]\naddress = 9090\n");
  env.Set("KWIL_CONFIG_PATH", tree.path());
  // Given without an extension, so the search has to complete it to custom.toml.
  env.Set("KWIL_CONFIG_FILE", "custom");
  auto v = conf::FileValue("server.address");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // A lookup can succeed and still give a null pointer, which means the key is absent. Both layers
  // are checked before the double dereference below.
  ASSERT_NE(*v, nullptr);
  // The file holds a bare number, and ToText gives it back as the text "9090".
  EXPECT_EQ(conf::ToText(**v), "9090");

  // Cached: a changed file is not seen until the reader is reset.
  tree.Write("custom.toml", "[server]\naddress = 7070\n");
  EXPECT_EQ(conf::ToText(**conf::FileValue("server.address")), "9090");
  // Drops the loaded file, so the next FileValue searches and reads again and sees 7070.
  conf::TEST_Reset();
  EXPECT_EQ(conf::ToText(**conf::FileValue("server.address")), "7070");
}

TEST(ProcessFile, ReaderFailureIsDistinctFromMissingKey) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  env.Set("KWIL_CONFIG_PATH", tree.path());
  // Written after the variable is set but before the first FileValue, which is the call that loads
  // the file.
  tree.Write("config.json", "{\"a\": 1}");
  auto missing = conf::FileValue("b");
  ASSERT_TRUE(missing.ok());
  // An absent key is a success with a null value, so callers can fall back to a default without
  // hiding a broken file.
  EXPECT_EQ(*missing, nullptr);

  // Cut off in the middle of a value, so the file is found but does not parse.
  tree.Write("config.json", "{\"a\": ");
  // Without this the content parsed above would still be in use and the broken file would go
  // unnoticed.
  conf::TEST_Reset();
  auto broken = conf::FileValue("a");
  ASSERT_FALSE(broken.ok());
  // The error names the file, which tells a parse failure apart from a bad key.
  EXPECT_NE(broken.error().Message().find("config.json"), std::string::npos) << broken.error().Message();
}

// What an operator reads when the search finds nothing, or something that is not a file: the
// names and folders tried, and how to point at a file.
TEST(Locate, ErrorsSayWhatWasTriedAndHowToPointAtAFile) {
  testsupport::TempDir tree;
  // A folder sits where a configuration file would be. The search passes over it, but the error
  // has to mention it.
  tree.Mkdir("A/config.yaml/");
  tree.Mkdir("B/");
  const std::string a = tree.path() + "/A", b = tree.path() + "/B";
  struct Case {
    const char* what;
    conf::Discovery d;
    // Fragments that must all occur in the one message; their order is not checked.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing found",
       {"config", {a, b}},
       {"configuration file \"config\" not found: tried \"config\", \"config.toml\", \"config.yaml\", \"config.yml\", "
        "\"config.json\", \"config.ini\", \"config.xml\" and \"config.properties\" in \"" + a + "\" and \"" + b +
            "\" (each folder itself, its config/ and its manifest/config/)",
        "\"" + a + "/config.yaml\" is a folder, not a file",
        "KWIL_CONFIG_FILE=PATH or --kwil.config.file=PATH", "KWIL_CONFIG_PATH=DIR or --kwil.config.path=DIR"}},
      {"a name with a known extension is not extended",
       {"app.json", {b}},
       {"configuration file \"app.json\" not found: tried \"app.json\" in \"" + b + "\" (", "KWIL_CONFIG_FILE"}},
      {"an absolute path that is a folder", {a + "/config.yaml", {b}},
       {"configuration file \"" + a + "/config.yaml\" is a folder, not a file: name the file with KWIL_CONFIG_FILE"}},
      {"an absolute path that does not exist", {a + "/none", {b}},
       {"configuration file \"" + a + "/none\" not found: tried \"" + a + "/none\", \"" + a + "/none.toml\"",
        "as an absolute path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = conf::Locate(c.d);
    ASSERT_FALSE(got.ok()) << *got;
    // Looks for parts rather than the whole text, because the message also lists details that a
    // row does not spell out.
    for (const std::string& w : c.want) EXPECT_NE(got.error().Message().find(w), std::string::npos) << got.error().Message();
  }
}

TEST(ProcessDiscovery, ConfiguredFolderThatIsAFileSaysSo) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  const std::string file = tree.Write("config.yaml", "a: 1\n");
  // The variable expects a folder. Naming a file with it is an easy slip, so the error points to
  // the setting that takes a file.
  env.Set("KWIL_CONFIG_PATH", file);
  auto d = conf::ProcessDiscovery();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "configuration folder \"" + file +
                                     "\" is a file, not a folder (named by KWIL_CONFIG_PATH): name a file with "
                                     "KWIL_CONFIG_FILE=PATH or --kwil.config.file=PATH");
  // The option names itself when it was the command line's.
  const std::string option = "--kwil.config.path=" + file;
  const char* argv[] = {"test", option.c_str()};
  // The environment variable is still set to the same path. The option wins over it, so the
  // message has to blame the option.
  base::SetCommandLine(2, argv);
  // Asked again without TEST_Reset: discovery reads the command line on each call and does not
  // keep its first answer.
  d = conf::ProcessDiscovery();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("is a file, not a folder (named by --kwil.config.path=)"), std::string::npos)
      << d.error().Message();
}

// A file that cannot be read says why, and nothing in the file's place blocks start-up.
TEST(LoadFile, SaysWhyAFileCannotBeRead) {
  testsupport::TempDir tree;
  const std::string folder = tree.Mkdir("config.yaml");
  const std::string fifo = tree.path() + "/fifo.yaml";
  // Opening a FIFO for reading normally blocks until something opens it for writing, so LoadFile
  // has to look at the file type first; otherwise this test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {folder, "read configuration file \"" + folder + "\": it is a folder, not a file"},
      {fifo, "read configuration file \"" + fifo + "\": not a regular file"},
      {tree.path() + "/none.yaml", "read configuration file \"" + tree.path() + "/none.yaml\": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = conf::LoadFile(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    // Compares the whole message, so the path and the reason are both fixed, with nothing added
    // after them.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ProcessFile, KnowsThePathOfTheFileFound) {
  configtest::EnvGuard env;
  testsupport::TempDir tree;
  env.Set("KWIL_CONFIG_PATH", tree.path());
  // The folder is still empty here, so the failure comes from the search and there is no path to
  // report.
  EXPECT_FALSE(conf::ProcessFile().ok());
  EXPECT_EQ(conf::ProcessFilePath(), "");
  // Placed in the manifest/config subfolder, so the path reported below has to be the file
  // actually found, not the folder that was configured.
  const std::string path = tree.Write("manifest/config/config.json", "{\"a\": ");
  // Makes the next call search again, now that there is a file to find.
  conf::TEST_Reset();
  EXPECT_FALSE(conf::ProcessFile().ok()) << "found, but it does not parse";
  // The path is kept even though parsing failed, so that a program can still say which file it
  // tried to use.
  EXPECT_EQ(conf::ProcessFilePath(), path);
}

}  // namespace
