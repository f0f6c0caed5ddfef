/*
 * Keeps a bounded list of faults while counting every one added, and renders a fault as one line
 * of text.
 */
#include "modules/config/data/faults.h"

#include "platform/base/format.h"

namespace configdata {

std::string RowName(size_t index, const std::optional<int64_t>& id) {
  return id ? base::Sprintf("row %d (id %d)", index, *id) : base::Sprintf("row %d", index);
}

// A fault with `rows` is placed by those alone; its own line, row and id are then left out. Each
// later part brings its ": " only if something precedes it, so a fault with just a reason is that
// reason.
std::string FaultText(const Fault& f) {
  std::string out = f.source;
  if (!f.rows.empty()) {
    out += ": ";
    for (size_t i = 0; i < f.rows.size(); ++i) {
      const FaultRow& r = f.rows[i];
      if (i > 0) out += ", ";
      out += r.id ? base::Sprintf("row %d (id %d, line %d)", r.index, *r.id, r.line)
                  : base::Sprintf("row %d (line %d)", r.index, r.line);
    }
  } else {
    if (!f.source.empty() && f.line > 0) out += base::Sprintf(":%d", f.line);
    if (f.row) out += (out.empty() ? "" : ": ") + RowName(*f.row, f.id);
  }
  if (!f.member.empty()) out += (out.empty() ? "" : ": ") + f.member;
  return out + (out.empty() ? "" : ": ") + f.reason;
}

void Faults::Add(Fault fault) {
  ++count_;
  if (kept_.size() < cap_) kept_.push_back(std::move(fault));
}

std::string Faults::MoreText() const {
  // With a cap of 100 and 150 added, this says 50 more. The known number takes precedence over the
  // bare "and more".
  if (count_ > kept_.size()) return base::Sprintf("... and %d more", count_ - kept_.size());
  if (more_) return "... and more";
  return "";
}

}  // namespace configdata
