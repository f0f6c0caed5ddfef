// Sign-in stage days: the days of consecutive sign-in at which a stage reward is due.
#pragma once

#include <cstdint>
#include <set>

namespace service {

// {0, 1, 3, 7, 14, 30}; built by the module's start-up step, read-only afterwards.
extern std::set<uint32_t> signStageDays;

// Builds signStageDays (part of the module's start-up step).
void InitSignStageDays();

}  // namespace service
