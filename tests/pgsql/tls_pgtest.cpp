// TLS to PostgreSQL through a real tool: PGSSLMODE is honoured unless the node's extra sets
// sslmode, and a connection that leaves the loopback range without TLS is warned about once.
// The server is a test's own, listening on every address with TLS available; the tool reaches
// it through an address of this machine outside the loopback range.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <optional>
#include <string>

#include "tests/support/own_postgres.h"
#include "tests/support/subprocess.h"

namespace {

// An IPv4 address of this machine outside the loopback range, if it has one.
std::optional<std::string> OutsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char host[NI_MAXHOST];
    if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) found = host;
  }
  freeifaddrs(list);
  return found;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PgsqlTLS, SSLModeFromTheEnvironmentAndWarningWithoutTLS) {
  const std::optional<std::string> outside = OutsideAddress();
  if (!outside) GTEST_SKIP() << "this machine has no address outside the loopback range";
  std::string why;
  auto pg = testsupport::OwnPostgres::Create(&why);
  if (!pg) GTEST_SKIP() << why;
  pg->ListenEverywhere();
  ASSERT_FALSE(pg->EnableTLS());
  ASSERT_FALSE(pg->Start()) << pg->Log();
  const auto fields = pg->Fields();

  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> sslmode;  // PGSSLMODE
    std::string extra;
    int status;        // config-cdk stops at the missing table (1) once both connections are up
    size_t warnings;   // lines naming the unencrypted connection
    std::string err;   // also in standard error
  };
  const Case cases[] = {
      {"outside the loopback range, TLS off", *outside, std::nullopt, "", 1, 1, ""},
      {"loopback, TLS off", "127.0.0.1", std::nullopt, "", 1, 0, ""},
      {"PGSSLMODE=require", *outside, "require", "", 1, 0, ""},
      {"extra's sslmode wins over PGSSLMODE", *outside, "require", "sslmode=disable", 1, 1, ""},
      {"PGSSLMODE=verify-full wants a root certificate", *outside, "verify-full", "", 2, 0, "root certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    std::string yaml = "database:\n  default:\n    type: pgsql\n    host: \"" + c.host + "\"\n    port: " +
                       fields.at("port") + "\n    user: postgres\n    pass: \"" + fields.at("password") +
                       "\"\n    name: postgres\n";
    if (!c.extra.empty()) yaml += "    extra: \"" + c.extra + "\"\n";
    dir.Write("config.yaml", yaml);
    testsupport::RunSpec spec{testsupport::BinPath("config-cdk"),
                              {"issue", "--count", "1", "--valid-until", "2099-01-01"},
                              {{"KWIL_CONFIG_PATH", dir.path()}, {"KWIL_CONFIG_FILE", std::nullopt},
                               {"PGSSLMODE", c.sslmode}, {"PGSSLROOTCERT", dir.path() + "/no-root.crt"}},
                              dir.path()};
    const testsupport::RunResult r = testsupport::Run(spec);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Count(r.err, "the connection to the database server at " + *outside + " is not encrypted"), c.warnings)
        << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find(fields.at("password")), std::string::npos);
  }
}

}  // namespace
