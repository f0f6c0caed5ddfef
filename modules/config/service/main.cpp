// The check executable of the configuration service: its start-up list and its checks.
//
// Start-up runs every module's step once, in the order below, on the main thread; then the
// runner reads the command line and runs the checks in registry order.

#include <string>
#include <vector>

#include "modules/config/service/cdk.h"
#include "modules/config/service/cdk_test.h"
#include "platform/check/runner.h"

namespace {

// The import path of the module under test; a runner prints it only in benchmark headers.
std::string g_importPath;

void RecordImportPath() { g_importPath = "vorlane/modules/config/service"; }

// The start-up list, in dependency order.
const check::StartupStep kStartupList[] = {
    {"service", service::Init},
    {"entry", RecordImportPath},
};

const std::vector<check::CheckEntry> kChecks = {
    {"TestGenerate16CharSecure", service::TestGenerate16CharSecure},
    {"TestBuildUniqueCodesSkipsDuplicatesAndExisting", service::TestBuildUniqueCodesSkipsDuplicatesAndExisting},
};

}  // namespace

int main(int argc, char** argv) { check::Main(argc, argv, kStartupList, kChecks); }
