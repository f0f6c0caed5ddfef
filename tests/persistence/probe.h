// Runs the check executable (the real start-up list with every table registration) for the
// end-to-end tests of CreateTable's start-up behaviour.
#pragma once

#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace persistencetest {

// Runs config-service-check in `dir` (which holds the configuration file) with
// VORLANE_AUTOMIGRATE set to `autoMigrate` (unset for nullopt) and no framework configuration
// variables.
inline testsupport::RunResult RunProbe(const testsupport::TempDir& dir, std::optional<std::string> autoMigrate) {
  testsupport::RunSpec spec;
  spec.program = testsupport::BinPath("config-service-check");
  spec.workdir = dir.path();
  spec.env["VORLANE_AUTOMIGRATE"] = std::move(autoMigrate);
  spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
  spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
  spec.timeout = std::chrono::seconds(60);
  return testsupport::Run(spec);
}

}  // namespace persistencetest
