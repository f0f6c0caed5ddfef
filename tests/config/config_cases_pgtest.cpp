// What an operator meets through the real executables: where the database password may come
// from, which configuration file was read (or why none was), misspelt keys and sections, the
// link form the docs give, and boolean settings that read as true by a slip. Rows that need
// the throwaway PostgreSQL of scripts/test skip without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

// A file of the folder the program runs in ("sub/" makes a folder).
struct File {
  std::string name;
  std::string text;
};

struct Case {
  const char* what;
  std::string program;  // config-migrate, config-cdk or config-service-check
  std::vector<File> files;
  Env env;                        // DIR in a value stands for the folder
  bool needsServer = false;
  bool unreadable = false;        // config.yaml can be opened by nobody who runs the program
  int status = 0;
  std::vector<std::string> err;   // in standard error (DIR: the folder)
  std::vector<std::string> out;   // in standard output
  std::vector<std::string> once;  // exactly once in standard error
};

std::string Replaced(std::string text, const std::string& dir) {
  for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size())) {
    text.replace(at, 3, dir);
  }
  return text;
}

std::vector<std::string> Args(const std::string& program) {
  if (program == "config-migrate") return {"--plan"};
  if (program == "config-cdk") return {"issue", "--count", "1", "--valid-until", "2099-01-01"};
  return {};
}

// The database group of the throwaway server, with `extra` lines added to the node; the
// password only when `withPass`.
std::string DatabaseYaml(const std::map<std::string, std::string>& pg, const std::string& extra, bool withPass) {
  std::string text = "database:\n  default:\n    type: pgsql\n    host: " + pg.at("host") + "\n    port: " +
                     pg.at("port") + "\n    user: " + pg.at("user") + "\n    name: " + pg.at("dbname") + "\n";
  if (withPass) text += "    pass: \"" + pg.at("password") + "\"\n";
  return text + extra;
}

// docs/database-drivers.md, its blanks and line breaks each made one space.
std::string DriversDoc() {
  std::ifstream in(std::string(KWIL_SOURCE_DIR) + "/docs/database-drivers.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OneLine(const std::string& text) { return std::regex_replace(text, std::regex(R"(\s+)"), " "); }

// The link of the docs' example, and the error the docs say a libpq string or URL gets.
std::string DocsLink() {
  std::smatch m;
  const std::string doc = DriversDoc();
  EXPECT_TRUE(std::regex_search(doc, m, std::regex(R"re(\n    link: "([^"]+)")re"))) << "no link example in the docs";
  return m.size() > 1 ? m[1].str() : "";
}
std::string DocsLinkError() {
  std::smatch m;
  const std::string doc = OneLine(DriversDoc());
  EXPECT_TRUE(std::regex_search(doc, m, std::regex(R"re(refuses it with `([^`]+)`)re"))) << "no link error in the docs";
  return m.size() > 1 ? m[1].str() : "no link error in the docs";
}

// The docs' link example pointed at the throwaway server: its user, password, address and
// database name replaced, the rest (form, query string) as the docs write it.
std::string DocsLinkFor(const std::map<std::string, std::string>& pg) {
  std::string link = DocsLink();
  const std::pair<std::string, std::string> pieces[] = {
      {"app:secret@", pg.at("user") + ":" + pg.at("password") + "@"},
      {"(127.0.0.1:5432)", "(" + pg.at("host") + ":" + pg.at("port") + ")"},
      {")/game", ")/" + pg.at("dbname")},
  };
  for (const auto& [from, to] : pieces) {
    const size_t at = link.find(from);
    EXPECT_NE(at, std::string::npos) << "the docs' link example has no " << from << ": " << link;
    if (at != std::string::npos) link.replace(at, from.size(), to);
  }
  return "database:\n  default:\n    link: \"" + link + "\"\n";
}

RunResult RunCase(const Case& c, const TempDir& dir) {
  testsupport::RunSpec spec{testsupport::BinPath(c.program), Args(c.program), {}, dir.path()};
  // Nothing of the test's own environment may choose the file or the password.
  for (const char* name : {"KWIL_CONFIG_FILE", "KWIL_CONFIG_PATH", "DATABASE_DEFAULT_PASS", "PGPASSWORD",
                           "PGSSLMODE", "PGUSER", "PGHOST", "PGPORT", "PGDATABASE", "NO_COLOR", "KWIL_LOG_DEBUG",
                           "VORLANE_AUTOMIGRATE"}) {
    spec.env[name] = std::nullopt;
  }
  spec.env["PGPASSFILE"] = dir.path() + "/no-password-file";
  for (const auto& [name, value] : c.env) {
    spec.env[name] = value ? std::optional<std::string>(Replaced(*value, dir.path())) : std::nullopt;
  }
  if (c.unreadable && geteuid() == 0) {
    // Root reads any file: the program runs as nobody instead, the file being root's own.
    spec.args.insert(spec.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", spec.program});
    spec.program = "/usr/bin/setpriv";
  }
  return testsupport::Run(spec);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConfigCases, ThroughTheExecutables) {
  const auto pg = testsupport::PgTestFields();
  const std::map<std::string, std::string> fields =
      pg ? *pg : std::map<std::string, std::string>{{"host", "127.0.0.1"}, {"port", "1"}, {"user", "u"},
                                                     {"dbname", "d"}, {"password", "unused-password"}};
  const std::string pass = fields.at("password");
  const std::string noPass = DatabaseYaml(fields, "", false);
  const std::string foreign = "{\"compilerOptions\": {\"strict\": true}}\n";

  const Case cases[] = {
      // Item: the password outside the file.
      {"password from DATABASE_DEFAULT_PASS", "config-migrate", {{"config.yaml", noPass}},
       {{"DATABASE_DEFAULT_PASS", pass}}, true, false, 0,
       {"config-migrate: configuration file DIR/config.yaml\n"}},
      {"password from PGPASSWORD", "config-migrate", {{"config.yaml", noPass}}, {{"PGPASSWORD", pass}}, true, false, 0,
       {"config-migrate: configuration file DIR/config.yaml\n"}},
      {"password from the password file", "config-migrate",
       {{"config.yaml", noPass}, {"pgpass", "*:*:*:*:" + pass + "\n"}}, {{"PGPASSFILE", "DIR/pgpass"}}, true, false,
       0, {}},
      {"no password anywhere: said once, with where a password is read from", "config-migrate",
       {{"config.yaml", noPass}}, {}, true, false, 2,
       {"failed to connect database", "no password supplied (no password is configured: set pass in the node or "
        "DATABASE_DEFAULT_PASS, or PGPASSWORD, or add a line for the server to ~/.pgpass (or to the file PGPASSFILE "
        "names))"}, {}, {"no password supplied"}},
      {"a connection refused is said once", "config-migrate",
       {{"config.yaml", "database:\n  default: {type: pgsql, host: 127.0.0.1, port: 1, user: u, pass: not-it}\n"}},
       {}, false, false, 2, {"failed to connect database\n    caused by: failed to connect to database: "}, {},
       {"port 1 failed"}},
      // Item: PostgreSQL's own environment fills what the node leaves out.
      {"host, port, user and name from PGHOST, PGPORT, PGUSER and PGDATABASE", "config-migrate",
       {{"config.yaml", "database:\n  default: {type: pgsql}\n"}},
       {{"PGHOST", fields.at("host")}, {"PGPORT", fields.at("port")}, {"PGUSER", fields.at("user")},
        {"PGDATABASE", fields.at("dbname")}, {"PGPASSWORD", pass}},
       true, false, 0, {}},
      // Item: the link form the docs give is the one start-up takes; what it refuses is told
      // in the docs' words.
      {"the docs' link example", "config-migrate", {{"config.yaml", DocsLinkFor(fields)}}, {}, true, false, 0, {}},
      {"a libpq connection string as link", "config-migrate",
       {{"config.yaml", "database:\n  default:\n    link: \"host=127.0.0.1 port=1 dbname=game\"\n"}}, {}, false,
       false, 2, {DocsLinkError()}},
      {"a postgres URL as link", "config-migrate",
       {{"config.yaml", "database:\n  default:\n    link: \"postgres://app@127.0.0.1:1/game\"\n"}}, {}, false, false,
       2, {DocsLinkError()}},
      // Item: misspelt sections.
      {"a misspelt database section", "config-migrate",
       {{"config.yaml", "databse:\n  default: {type: pgsql, host: 127.0.0.1}\n"}}, {}, false, false, 2,
       {"no database configuration found (found \"databse\": did you mean database?)"}},
      {"a misspelt default group", "config-migrate",
       {{"config.yaml", "database:\n  defualt: {type: pgsql, host: 127.0.0.1}\n"}}, {}, false, false, 2,
       {"database configuration node \"default\" is not found (found \"defualt\": did you mean default?)"}},
      // Item: a boolean setting that reads as true by a slip is named once; the conversion
      // stays (config-migrate migrates whatever the setting says, so the run goes on).
      {"a slip in VORLANE_AUTOMIGRATE", "config-migrate", {{"config.yaml", "server: {name: x}\n"}},
       {{"VORLANE_AUTOMIGRATE", "flase"}}, false, false, 2, {}, {},
       {"setting vorlane.autoMigrate is \"flase\" (from VORLANE_AUTOMIGRATE), which reads as true: only 0, f, false, "
        "no and off, in any letter case, read as false\n"}},
      {"a slip in the file's autoMigrate", "config-migrate", {{"config.yaml", "vorlane: {autoMigrate: ture}\n"}}, {},
       false, false, 2, {}, {},
       {"setting vorlane.autoMigrate is \"ture\" (from the configuration file), which reads as true"}},
      {"the variable wins over the file", "config-migrate", {{"config.yaml", DatabaseYaml(fields, "", true)}},
       {{"DATABASE_DEFAULT_PASS", "not-" + pass}}, true, false, 2, {"password authentication failed"}},
      // Item: misspelt keys; the values stay what the known keys give.
      {"misspelt keys are named once with the key they meant", "config-migrate",
       {{"config.yaml", DatabaseYaml(fields, "    password: \"" + pass + "\"\n    prot: 1\n", false)}},
       {{"DATABASE_DEFAULT_PASS", pass}}, true, false, 0, {}, {},
       {"database node \"database.default\": unknown key \"password\" is ignored (did you mean pass?)\n",
        "database node \"database.default\": unknown key \"prot\" is ignored (did you mean port?)\n"}},
      // Item: which file was read, and why none was.
      {"another program's config.json: the tool names it", "config-migrate", {{"config.json", foreign}}, {}, false,
       false, 2,
       {"config-migrate: configuration file DIR/config.json\n",
        "configuration file \"DIR/config.json\": no database configuration found"}},
      {"another program's config.json: config-cdk names it", "config-cdk", {{"config.json", foreign}}, {}, false,
       false, 2, {"config-cdk: configuration file DIR/config.json\n"}},
      {"another program's config.json: the check executable's debug line", "config-service-check",
       {{"config.json", foreign}}, {}, false, false, 0, {}, {"configuration file: DIR/config.json\n", "\nPASS\n"}},
      {"a folder named as the file", "config-migrate", {{"sub/", ""}}, {{"KWIL_CONFIG_FILE", "DIR/sub"}}, false, false,
       2, {"configuration file \"DIR/sub\" is a folder, not a file: name the file with KWIL_CONFIG_FILE=PATH"}},
      {"a folder in the file's place", "config-service-check", {{"config.yaml/", ""}}, {}, false, false, 2,
       {"\"DIR/config.yaml\" is a folder, not a file", "not found"}, {"初始化缓存失败,请检查配置文件"}},
      {"an unreadable file", "config-migrate", {{"config.yaml", noPass}}, {}, false, true, 2,
       {"read configuration file \"DIR/config.yaml\": permission denied"}},
      {"an unreadable file: the check executable", "config-service-check", {{"config.yaml", noPass}}, {}, false, true,
       2, {"read configuration file \"DIR/config.yaml\": permission denied"}, {"初始化缓存失败,请检查配置文件"}},
      {"KWIL_CONFIG_PATH naming a file", "config-migrate", {{"config.yaml", noPass}},
       {{"KWIL_CONFIG_PATH", "DIR/config.yaml"}}, false, false, 2,
       {"configuration folder \"DIR/config.yaml\" is a file, not a folder (named by KWIL_CONFIG_PATH)"}},
      {"nothing found", "config-migrate", {{"other.yaml", noPass}}, {{"KWIL_CONFIG_PATH", "DIR"}}, false, false, 2,
       {"configuration file \"config\" not found: tried \"config\", \"config.toml\"", "in \"DIR\" (each folder itself",
        "KWIL_CONFIG_FILE=PATH or --kwil.config.file=PATH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsServer && !pg) {
      std::cout << "skipped without KWIL_TEST_PG_DSN: " << c.what << "\n";
      continue;
    }
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // a program run as nobody must reach the files
    for (const File& f : c.files) {
      if (f.name.back() == '/') {
        dir.Mkdir(f.name);
      } else {
        const std::string path = dir.Write(f.name, f.text);
        chmod(path.c_str(), c.unreadable && geteuid() != 0 ? 0 : 0600);
      }
    }
    const RunResult r = RunCase(c, dir);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& w : c.err) EXPECT_NE(r.err.find(Replaced(w, dir.path())), std::string::npos) << w << "\n" << r.err;
    for (const std::string& w : c.out) EXPECT_NE(r.out.find(Replaced(w, dir.path())), std::string::npos) << w << "\n" << r.out;
    for (const std::string& w : c.once) EXPECT_EQ(Count(r.err, w), 1u) << w << "\n" << r.err;
    EXPECT_EQ(r.out.find(pass), std::string::npos) << "the password is shown";
    EXPECT_EQ(r.err.find(pass), std::string::npos) << "the password is shown";
  }
}

}  // namespace
