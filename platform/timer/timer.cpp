#include "platform/timer/timer.h"

namespace timer {

cron::Scheduler& Shared() {
  static cron::Scheduler* shared = new cron::Scheduler();  // lives as long as the process
  return *shared;
}

void Init() { Shared().Start(); }

}  // namespace timer
