// The check executable of the configuration service: its start-up list (startup_list.cpp)
// and its checks.
//
// Start-up runs every module's step once, in list order, on the main thread; then the runner
// reads the command line and runs the checks in registry order. --version, like every
// program's, is answered before anything else and is no option of the runner.

#include <vector>

#include "modules/config/service/cdk_test.h"
#include "modules/config/service/startup_list.h"
#include "platform/check/runner.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"

namespace {

const std::vector<check::CheckEntry> kChecks = {
    {"TestGenerate16CharSecure", service::TestGenerate16CharSecure},
    {"TestBuildUniqueCodesSkipsDuplicatesAndExisting", service::TestBuildUniqueCodesSkipsDuplicatesAndExisting},
};

}  // namespace

int main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "config-service-check");
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  check::Main(argc, argv, service::StartupList(), kChecks);
}
