/*
 * Counts each added fault but stores texts only up to a cap, then prints them.
 */
#include "modules/config/data/problems.h"

namespace configdata {

void Problems::Add(std::string text) {
  ++count_;
  if (kept_.size() < cap_) kept_.push_back(std::move(text));
}

void Problems::Print(FILE* out) const {
  for (const std::string& p : kept_) std::fprintf(out, "%s\n", p.c_str());
  // At a cap of 100, 130 faults leave "30 more".
  if (count_ > kept_.size()) {
    std::fprintf(out, "... and %zu more\n", count_ - kept_.size());
  } else if (more_) {
    std::fprintf(out, "... and more\n");
  }
}

}  // namespace configdata
