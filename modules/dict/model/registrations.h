// The dictionary model's table registrations, in registration order (after the configuration
// model's): one start-up step per record, each calling kwil::CreateTable with a fresh record
// and ignoring its result.
#pragma once

#include <span>

#include "platform/startup/startup.h"

namespace dict {

std::span<const startup::Step> TableRegistrations();

}  // namespace dict
