#include "common/data/glow_filter.h"

namespace data {

// JSON only: the record is a column value, never a table of its own.
const orm::FieldsOf<GlowFilter>& GlowFilter::Fields() {
  using R = GlowFilter;
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(Color, "color,omitempty", ""),
      ORM_FIELD(Alpha, "alpha,omitempty", ""),
      ORM_FIELD(BlurX, "blurX,omitempty", ""),
      ORM_FIELD(BlurY, "blurY,omitempty", ""),
      ORM_FIELD(Strength, "strength,omitempty", ""),
      ORM_FIELD(Quality, "quality,omitempty", ""),
      ORM_FIELD(Inner, "inner,omitempty", ""),
      ORM_FIELD(Knockout, "knockout,omitempty", ""),
      ORM_FIELD(ColorMatrixFilter, "matrix", ""),
      ORM_FIELD(Level, "level,omitempty", ""),
  };
  return kFields;
}

}  // namespace data
