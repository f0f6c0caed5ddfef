// GlowFilter: the colour filter of a colourful skin, and the ranges of its members.
//
// A plain record; the config_shiny table stores it in its jsonb column color as the JSON
// object of its field table: members holding their zero value (0, false) are left out, the
// 20 numbers of the colour matrix are always written. Not thread-safe; a plain value.
#pragma once

#include <array>
#include <cstdint>

#include "platform/orm/fields.h"

namespace data {

// A 24-bit RGB colour: 0xFFFFFF.
inline constexpr uint32_t colorMax = 16777215;
inline constexpr uint8_t blurMin = 0;  // both blurs
inline constexpr uint8_t blurMax = 255;
inline constexpr uint8_t strengthMin = 0;
inline constexpr uint8_t strengthMax = 255;
inline constexpr int64_t qualityMin = 1;
inline constexpr int64_t qualityMax = 3;

// Quality levels of a filter.
inline constexpr int64_t BitmapFilterQualityLow = 1;
inline constexpr int64_t BitmapFilterQualityMedium = 2;
inline constexpr int64_t BitmapFilterQualityHigh = 3;

struct GlowFilter {
  uint32_t Color = 0;                         // glow colour, up to colorMax
  float Alpha = 0;                            // opacity of the glow
  uint8_t BlurX = 0;                          // horizontal blur
  uint8_t BlurY = 0;                          // vertical blur
  uint8_t Strength = 0;                       // strength of the glow
  int64_t Quality = 0;                        // a BitmapFilterQuality* level
  bool Inner = false;                         // inner glow instead of outer
  bool Knockout = false;                      // knock-out mode
  std::array<float, 20> ColorMatrixFilter{};  // colour matrix, always 20 numbers
  uint8_t Level = 0;

  static const orm::FieldsOf<GlowFilter>& Fields();
};

}  // namespace data
