// The dictionary model's table registrations, in registration order (after the configuration
// model's): one start-up step per record, each calling kwil::CreateTable with a fresh record
// and ignoring its result.
#pragma once

#include <span>

#include "common/kwil/table_registration.h"
#include "platform/startup/startup.h"

namespace dict {

// The registrations as data: record types with their tables, in order.
std::span<const kwil::TableRegistration> Registrations();

// The same registrations as start-up steps, in the same order.
std::span<const startup::Step> TableRegistrations();

}  // namespace dict
