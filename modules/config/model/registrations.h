// The configuration model's table registrations, in registration order: one start-up step per
// record, each calling kwil::CreateTable with a fresh record and ignoring its result. Shared by
// the check executable's start-up list and the config-migrate tool.
//
// 26 registrations of 25 tables: config_map is registered twice (the second finds the table
// the first made). The dictionary model's registrations follow these.
#pragma once

#include <span>

#include "common/kwil/table_registration.h"
#include "platform/startup/startup.h"

namespace model {

// The registrations as data: record types with their tables, in order.
std::span<const kwil::TableRegistration> Registrations();

// The same registrations as start-up steps, in the same order.
std::span<const startup::Step> TableRegistrations();

}  // namespace model
