/*
 * Builds each staleness record whole before swapping it in, so a reader sees reason, detail and
 * time that belong together.
 */
#include "modules/config/api/holder.h"

#include "platform/orm/timestamp.h"

namespace configapi {

void SnapshotHolder::SetStale(const std::string& reason, const std::string& detail) {
  std::shared_ptr<const Staleness> old = Stale();
  auto s = std::make_shared<Staleness>();
  s->reason = reason;
  s->detail = detail;
  // Compares the reason alone, so a changing error text does not restart the time.
  s->since = old && old->reason == reason ? old->since : std::chrono::system_clock::now();
  s->header = reason + " since " + orm::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(s->since));
  stale_.store(std::move(s), std::memory_order_release);
}

}  // namespace configapi
