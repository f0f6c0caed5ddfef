// The configuration model's table registrations, in registration order: one start-up step per
// record, each calling kwil::CreateTable with a fresh record and ignoring its result. Shared by
// the check executable's start-up list and the config-migrate tool.
#pragma once

#include <span>

#include "platform/startup/startup.h"

namespace model {

std::span<const startup::Step> TableRegistrations();

}  // namespace model
