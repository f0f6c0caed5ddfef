// The executable's start-up list: every module's start-up step, in dependency order, run once
// on the main thread before any check. Test executables and the operator's tools reuse its
// pieces.
#pragma once

#include <span>

#include "platform/startup/startup.h"

namespace service {

// The platforms, the driver registry, the settings, the file-storage registry, the PostgreSQL
// driver and the framework's three steps, in that order.
std::span<const startup::Step> FrameworkSteps();

// The framework's steps, the configuration and dictionary tables' registrations, the end of
// their migration run, the service module's own step and the entry's.
std::span<const startup::Step> StartupList();

// The platforms' own initialisation: the logging platform reads its debug switch; the
// framework's shared timer starts its tick loop.
void InitPlatform();

}  // namespace service
