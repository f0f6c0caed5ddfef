/*
 * Holds the stage-day set, which stays empty until InitSignStageDays assigns it.
 */
#include "modules/config/service/sign.h"

namespace service {

std::set<uint32_t> signStageDays;

void InitSignStageDays() { signStageDays = {0, 1, 3, 7, 14, 30}; }

}  // namespace service
