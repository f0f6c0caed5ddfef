#include "modules/config/service/startup_list.h"

#include <string>
#include <vector>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "common/kwil/kwil.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/kwilconfig/kwilconfig.h"
#include "common/kwil/kwilfile/kwilfile.h"
#include "common/kwil/persistence.h"
#include "modules/config/model/registrations.h"
#include "modules/config/service/cdk.h"
#include "modules/dict/model/registrations.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/timer/timer.h"

namespace service {

namespace {

// The import path of the module under test; a runner prints it only in benchmark headers.
std::string g_importPath;

// The entry's own step: records the import path, and names the configuration file start-up
// read in a debug line, since the search may have taken another program's file. The line is
// written before the step ends, so that it never lands inside the check report.
void EntryStep() {
  g_importPath = "vorlane/modules/config/service";
  kwil::Logger->Debug({"configuration file:", conf::ProcessFilePath()});
  kwil::Logger->Drain();
}

const startup::Step kFrameworkSteps[] = {
    {"platform", InitPlatform},
    {"kwildb", kwildb::Init},
    {"kwilconfig", kwilconfig::Init},
    {"kwilfile", kwilfile::Init},
    {"pgsql", pgsql::Init},
    {"kwil", kwil::InitValues},
    {"kwil", kwil::InitRuntime},
    {"kwil", kwil::InitServices},
};

std::vector<startup::Step> BuildStartupList() {
  std::vector<startup::Step> steps(std::begin(kFrameworkSteps), std::end(kFrameworkSteps));
  for (const auto& part : {model::TableRegistrations(), dict::TableRegistrations()}) {
    steps.insert(steps.end(), part.begin(), part.end());
  }
  steps.push_back({"kwil", kwil::FinishMigrations});
  steps.push_back({"service", service::Init});
  steps.push_back({"entry", EntryStep});
  return steps;
}

}  // namespace

void InitPlatform() {
  logging::InitPlatform();
  timer::Init();
}

std::span<const startup::Step> FrameworkSteps() { return kFrameworkSteps; }

std::span<const startup::Step> StartupList() {
  static const std::vector<startup::Step> kList = BuildStartupList();
  return kList;
}

}  // namespace service
