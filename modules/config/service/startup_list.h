// The executable's start-up list: every module's start-up step, in dependency order, run once
// on the main thread before any check. Test executables reuse it, or compose their own from
// the same steps.
#pragma once

#include <span>

#include "platform/check/runner.h"

namespace service {

std::span<const check::StartupStep> StartupList();

// The platforms' own initialisation: the logging platform reads its debug switch; the
// framework's shared timer starts its tick loop.
void InitPlatform();

}  // namespace service
