// --version of every tool, and the script that reads the commit from git at build time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/cli/version.h"
#include "tests/support/subprocess.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// Checks version reporting from both ends: what the built tools print, and what the CMake script
// writes into the generated source. The first test runs five tools with several spellings of the
// option and holds them to one commit. The second walks a temporary tree through its git states in
// order (no repository, no commit, clean, untracked file, modified file), generating the source
// anew at each step. Each state builds on the one before, so the steps cannot be reordered.
TEST(Version, EveryToolPrintsTheVersionAndTheCommit) {
  // Group 1 is the tool name and group 2 the commit text: 40 hex digits with an optional note on
  // uncommitted changes, or "unknown: " and a reason. Both forms pass, so the test also works on a
  // build made without git.
  const std::regex line(R"((\S+) \d+\.\d+\.\d+ \(commit ([0-9a-f]{40}( with uncommitted changes)?|unknown: .+)\)\n)");
  std::string commit;
  for (const char* tool : {"config-migrate", "config-cdk", "config-data", "boss-hook", "config-service-check"}) {
    SCOPED_TRACE(tool);
    // Anywhere on the command line, before anything else is looked at (no configuration is read).
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-version"}, {"issue", "--version"}}) {
      const RunResult r = testsupport::Run({testsupport::BinPath(tool), args, {{"KWIL_CONFIG_PATH", "/nonexistent"}}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
      EXPECT_EQ(m[1], tool);
      // The first run sets the reference; all later runs, across tools and spellings, are compared
      // with it.
      if (commit.empty()) commit = m[2];
      EXPECT_EQ(m[2], commit) << "every tool of one build names the same commit";
    }
    if (std::string_view(tool) == "config-service-check") continue;  // -h lists the runner's options only
    const RunResult help = testsupport::Run({testsupport::BinPath(tool), {"--help"}});
    EXPECT_NE(help.out.find(cli::kVersionHelp), std::string::npos) << help.out;
  }
  // After "--" it is an argument like any other.
  const RunResult r = testsupport::Run({testsupport::BinPath("boss-hook"), {"--", "--version"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("commit"), std::string::npos);
}

// Runs git on one folder, with an identity given on the command line because a commit needs one,
// and with an empty global configuration so that the user's own settings do not change the result.
struct Git {
  std::string dir;
  RunResult operator()(std::vector<std::string> args) const {
    // These are options of git itself and have to stand before the subcommand, hence the insertion
    // at the front.
    args.insert(args.begin(), {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"});
    return testsupport::Run({"/usr/bin/git", args, {{"GIT_CONFIG_GLOBAL", "/dev/null"}}});
  }
};

// Runs the build's script on `source` and returns the source it generates.
std::string Generated(const std::string& source) {
  TempDir out;
  const std::string file = out.path() + "/build_info.cpp";
  // The -D definitions come before -P because CMake's script mode sees just those set ahead of it.
  // Going through env finds cmake on the PATH.
  const RunResult r = testsupport::Run({"/usr/bin/env",
                           {"cmake", "-DSOURCE_DIR=" + source, "-DOUTPUT=" + file, "-DVERSION=1.2.3", "-P",
                            std::string(KWIL_SOURCE_DIR) + "/platform/cli/build_info.cmake"}});
  // A failed run does not stop here: if no file was written the text is empty, and the callers'
  // searches then fail too.
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Version, BuildScriptReadsTheCommitFromGit) {
  if (access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDir tree;
  tree.Write("a.txt", "1\n");
  std::string text = Generated(tree.path());
  EXPECT_NE(text.find("kProjectVersion[] = \"1.2.3\""), std::string::npos) << text;
  EXPECT_NE(text.find("kCommit[] = \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("kNoCommitReason[] = \"built from a source tree without git\""), std::string::npos) << text;

  const Git git{tree.path()};
  // A repository now exists but HEAD names no commit, which gives a different reason from having
  // no repository.
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  text = Generated(tree.path());
  EXPECT_NE(text.find("kNoCommitReason[] = \"the source tree has no commit yet\""), std::string::npos) << text;

  ASSERT_EQ(git({"add", "a.txt"}).status, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "one"}).status, 0);
  // Cuts off the newline that rev-parse prints after the 40 digits.
  const std::string head = git({"rev-parse", "HEAD"}).out.substr(0, 40);
  text = Generated(tree.path());
  EXPECT_NE(text.find("kCommit[] = \"" + head + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("kModified = false"), std::string::npos) << text;

  tree.Write("untracked.txt", "x\n");
  EXPECT_NE(Generated(tree.path()).find("kModified = false"), std::string::npos) << "untracked files do not count";
  // a.txt is tracked and was committed as "1", so this uncommitted change turns the flag on where
  // the untracked file did not.
  tree.Write("a.txt", "2\n");
  EXPECT_NE(Generated(tree.path()).find("kModified = true"), std::string::npos);

  // A folder inside someone else's repository is not a checkout of ours.
  const std::string inner = tree.Mkdir("inner");
  // git itself would walk up from inner and find the repository of the enclosing tree, so the
  // script has to tell the two folders apart.
  EXPECT_NE(Generated(inner).find("built from a source tree without git"), std::string::npos);
}

}  // namespace
