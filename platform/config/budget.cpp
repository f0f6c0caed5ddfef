/*
 * Throws ParseFailure, marked as a limit, once a tree being built is too deep or holds too many
 * values.
 */
#include "platform/config/budget.h"

#include "platform/base/format.h"
#include "platform/config/formats.h"

namespace conf::internal {

void Budget::CheckDepth(int depth) {
  if (depth > kMaxDepth) throw ParseFailure{base::Sprintf("nesting deeper than %d levels", kMaxDepth), true};
}

void Budget::CheckValues(size_t values) {
  if (values > kMaxValues) throw ParseFailure{base::Sprintf("more than %d values", kMaxValues), true};
}

void Budget::Count(size_t n) {
  values_ += n;
  CheckValues(values_);
}

void Budget::Enter(int depth) {
  CheckDepth(depth);
  // Counts before checking: value 100,000 still passes, the next one throws.
  CheckValues(++values_);
}

}  // namespace conf::internal
