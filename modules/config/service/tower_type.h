// Tower types: the four towers, numbered as their tables are named (config_tower_110, ...).
#pragma once

#include <cstdint>

namespace service {

using TowerType = uint32_t;

inline constexpr TowerType TowerType1 = 1;
inline constexpr TowerType TowerType110 = 110;
inline constexpr TowerType TowerType500 = 500;
inline constexpr TowerType TowerType600 = 600;

}  // namespace service
