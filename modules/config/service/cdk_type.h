// CDK types: what redeeming a code of config_gift_cdk does (its column type).
#pragma once

#include <cstdint>

namespace service {

inline constexpr uint32_t CDKTypeReward = 0;        // an ordinary reward
inline constexpr uint32_t CDKTypeServerNaming = 1;  // naming a server

}  // namespace service
