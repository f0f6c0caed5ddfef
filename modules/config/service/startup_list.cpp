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
#include "platform/log/log.h"
#include "platform/timer/timer.h"

namespace service {

namespace {

// The import path of the module under test; a runner prints it only in benchmark headers.
std::string g_importPath;

void RecordImportPath() { g_importPath = "vorlane/modules/config/service"; }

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
  steps.push_back({"entry", RecordImportPath});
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
