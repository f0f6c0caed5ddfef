// Step C: logger flags, the sensitive-word filter, the cron loop.
#include "common/kwil/kwil.h"

namespace kwil {

void InitServices() {
  Logger->SetFlags(logging::kFlagAsync | logging::kFlagLongFile | logging::kDefaultFlags);  // 43
  Filter = filter::Filter::New(filter::StoreKind::kMemory, filter::MatcherKind::kDFA);
  Cron->Start();
  for (std::string_view list : filter::BuiltinLists()) Filter->Load(list);
}

}  // namespace kwil
