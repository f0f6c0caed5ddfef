/*
 * Checks, without a server, when start-up touches the database: with auto-migration on, a missing
 * configuration ends the probe with status 2, and with it off the database section is ignored.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/persistence/probe.h"

namespace {

using testsupport::TempDir;

using persistencetest::RunProbe;

TEST(PersistenceEndToEndTest, AutoMigrateWithoutDatabaseSectionEndsStartUp) {
  TempDir dir;
  dir.Write("config.yaml", "server:\n  name: probe\n");
  // The probe's own table registration triggers the connection, though its result is discarded;
  // the failure has to end the process by itself.
  auto r = RunProbe(dir, "true");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("failed to connect database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no database configuration found"), std::string::npos) << "cause shown: " << r.err;
  EXPECT_EQ(r.out.find("PASS"), std::string::npos) << "no check ran";
}

TEST(PersistenceEndToEndTest, AutoMigrateOffNeverConnectsEvenWithBrokenSection) {
  TempDir dir;
  // A port that would hang and a link that is not in link form: neither may be looked at.
  dir.Write("config.yaml",
            "database:\n  default:\n    link: \"not a link\"\n  other:\n    host: 192.0.2.1\n"
            "    type: pgsql\n");
  // An absent setting and "off" must behave alike. Status 0 together with PASS shows that start-up
  // went on to the check despite the unusable section.
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("off")}) {
    auto r = RunProbe(dir, setting);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("failed to connect database"), std::string::npos) << r.err;
  }
}

}  // namespace
