// The watchdog: asks a thread's engine to stop and look at its clock once a deadline passes.
//
// A script never ends by itself when it loops forever, and the engine only consults its
// interrupt callback when asked to. Arm() registers a deadline for a context; when it passes,
// the watchdog's thread calls JS_RequestInterruptCallback on that context, and the interrupt
// callback of the context's own thread decides what to do (engine.cpp). The watchdog never
// touches a context in any other way.
//
// The watchdog's thread sleeps until the earliest deadline it knows of. Arming a later
// deadline (the usual case while calls follow each other) does not wake it: it finds the new
// deadline when it next wakes, so a call pays only for a lock and no system call.
//
// One watchdog thread per process, started with the first Arm() and stopped at normal process
// exit. Thread-safety: Arm and Disarm may be called from any thread; a context must stay
// alive until its registration has been disarmed (or has fired and been disarmed).
#pragma once
#include <chrono>
#include <cstdint>

#include "platform/script/jsapi_includes.h"

namespace script {

using Clock = std::chrono::steady_clock;

// Registers `deadline` for `cx` and returns its ticket (never 0). Throws std::bad_alloc or
// std::system_error when the watchdog cannot be started.
uint64_t ArmWatchdog(JSContext* cx, Clock::time_point deadline);

// Removes a registration (one that has already fired is ignored). After Disarm returns, the
// watchdog will not touch `cx` for this ticket. 0 is ignored.
void DisarmWatchdog(uint64_t ticket);

}  // namespace script
