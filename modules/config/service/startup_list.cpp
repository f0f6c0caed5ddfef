#include "modules/config/service/startup_list.h"

#include <string>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "common/kwil/kwil.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/kwilconfig/kwilconfig.h"
#include "common/kwil/kwilfile/kwilfile.h"
#include "modules/config/service/cdk.h"
#include "platform/log/log.h"
#include "platform/timer/timer.h"

namespace service {

namespace {

// The import path of the module under test; a runner prints it only in benchmark headers.
std::string g_importPath;

void RecordImportPath() { g_importPath = "vorlane/modules/config/service"; }

const check::StartupStep kStartupList[] = {
    {"platform", InitPlatform},
    {"kwildb", kwildb::Init},
    {"kwilconfig", kwilconfig::Init},
    {"kwilfile", kwilfile::Init},
    {"pgsql", pgsql::Init},
    {"kwil", kwil::InitValues},
    {"kwil", kwil::InitRuntime},
    {"kwil", kwil::InitServices},
    // tables: the 28 table registrations, in order
    {"service", service::Init},
    {"entry", RecordImportPath},
};

}  // namespace

void InitPlatform() {
  logging::InitPlatform();
  timer::Init();
}

std::span<const check::StartupStep> StartupList() { return kStartupList; }

}  // namespace service
