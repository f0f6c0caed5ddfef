// A check executable with the executable's real start-up list and one check of what the list
// must leave behind: the framework's services as its step C sets them up. A list that lost a
// step fails here.
#include <string>
#include <string_view>
#include <vector>

#include "common/kwil/kwil.h"
#include "modules/config/service/startup_list.h"
#include "platform/check/runner.h"

namespace {

void TestServicesAfterStartup(check::T& t) {
  const uint32_t flags = kwil::Logger->Flags();
  if (flags != 43) t.Fatalf("logger flags %d, want 43", flags);
  if (!kwil::Filter) t.Fatalf("no sensitive-word filter");
  for (std::string_view list : filter::BuiltinLists()) {
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      if (end == std::string_view::npos) end = list.size();
      std::string_view word = list.substr(start, end - start);
      if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
      if (!word.empty() && !kwil::Filter->Stored(word)) t.Fatalf("word %q of a built-in list not loaded", word);
      start = end + 1;
    }
  }
  if (!kwil::Cron->Running()) t.Fatalf("cron loop not running");
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<check::CheckEntry> checks = {{"TestServicesAfterStartup", TestServicesAfterStartup}};
  check::Main(argc, argv, service::StartupList(), checks);
}
