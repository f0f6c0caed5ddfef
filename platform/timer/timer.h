// timer: the framework's one shared timer (a cron::Scheduler), whose tick loop runs the
// periodic housekeeping of platform services (the caches' expiry sweeps).
//
// Thread-safety: Shared() may be used from any thread; Init() runs once during start-up.
#pragma once

#include "platform/cron/cron.h"

namespace timer {

// The process's shared timer (created on first use, never destroyed).
cron::Scheduler& Shared();

// Starts the shared timer's tick loop (platform initialisation).
void Init();

}  // namespace timer
