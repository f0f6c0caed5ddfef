// A check executable that runs the real start-up list plus one table registration, then one
// trivial check: the end-to-end tests drive CreateTable's start-up behaviour through it.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/kwil/model.h"
#include "common/kwil/persistence.h"
#include "modules/config/service/startup_list.h"
#include "platform/check/runner.h"

namespace {

struct ProbeRecord : kwil::Model {
  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_e2e_probe"; }
  static const orm::FieldsOf<ProbeRecord>& Fields() {
    using R = ProbeRecord;
    static const orm::FieldsOf<R> kFields{ORM_BASE(kwil::Model)};
    return kFields;
  }
};

void registerProbe() {
  ProbeRecord record;
  (void)kwil::CreateTable(record);  // the registering code ignores the result
}

void trivialCheck(check::T&) {}

std::vector<check::StartupStep> startupList() {
  std::span<const check::StartupStep> real = service::StartupList();
  std::vector<check::StartupStep> steps(real.begin(), real.end());
  // The probe registers last among the tables, before their migration run ends.
  auto at = std::find_if(steps.begin(), steps.end(),
                         [](const check::StartupStep& s) { return s.run == kwil::FinishMigrations; });
  steps.insert(at, {"probe", registerProbe});
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<check::StartupStep> steps = startupList();
  static const std::vector<check::CheckEntry> checks = {{"TestTrivial", trivialCheck}};
  check::Main(argc, argv, steps, checks);
}
