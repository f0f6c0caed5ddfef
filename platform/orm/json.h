// The JSON form of records, derived from their field tables (fields.h).
//
// Members of included records stand at the top level beside the record's own members, in
// declaration order. Where two included copies give the same JSON name, the less deeply
// included one counts (on a tie, the first); the other copy is neither written nor read.
// Fields tagged "-" are left out; ",omitempty" leaves a member out while it is zero or absent.
//
// Reading takes a JSON object: missing members keep the record's values, unknown members are
// ignored, and a member of the wrong kind or out of its field's range is an error naming it by
// its path ("color.alpha: want a number, got a string"); the record is then left unchanged.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/orm/fields.h"

namespace orm {

template <Record R>
Json ToJSON(const R& record) {
  Json out;
  codec::WriteRecord(R::Fields(), &record, out);
  return out;
}

// ToJSON as text. Invalid UTF-8 in texts is replaced by U+FFFD rather than failing.
template <Record R>
std::string ToJSONText(const R& record, int indent = -1) {
  return ToJSON(record).dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Fills `record` from `in` (see above); on error `record` is unchanged.
template <Record R>
base::Error FromJSON(const Json& in, R* record) {
  if (!in.is_object()) return codec::Want("an object", in);
  R out = *record;
  if (base::Error err = codec::ReadRecord(R::Fields(), &out, in)) return err;
  *record = std::move(out);
  return {};
}

}  // namespace orm
