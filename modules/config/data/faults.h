// The faults found in rows before anything is stored, as data: which table, where the rows
// came from (a file's path or the name a caller gave rows in memory), which row or rows, which
// member, and why. Callers render them; FaultText gives the one-line form config-data prints:
//
//   d/config_shop.json:4: row 2 (id 2): product_type: want a whole number from 0 to 4294967295, got -1
//   d/config_shop.json: row 0 (id 1, line 2), row 1 (id 2, line 3): product_id: 101 is in more than one row (a unique index)
//   d/config_shop.json:1: not JSON: Missing a name for object member (byte 2)
//   table config_shop has no unique index idx_config_shop_product_id; run config-migrate first
//
// Faults collects the faults of one run: every fault is counted, the first `cap` are kept, so
// that a source with a million bad rows gives a readable list in bounded memory.
//
// Plain values; a Faults is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace configdata {

// One row of a fault that concerns several rows.
struct FaultRow {
  size_t index = 0;  // its position in the source, from 0
  std::optional<int64_t> id;
  size_t line = 0;  // where it starts, from 1
};

struct Fault {
  std::string table;
  std::string source;         // the file's path or the rows' name; empty: the fault is the table's
  size_t line = 0;            // the line in the source, from 1; 0: none
  std::optional<size_t> row;  // the row's index in the source (a fault of one row)
  std::optional<int64_t> id;  // that row's id, when it gave a whole number
  std::vector<FaultRow> rows; // the rows of a fault of several rows (one id or unique value)
  std::string member;         // the member (several: "sign_type, stage_days"); empty: none
  std::string reason;         // what is wrong; a table's fault is a whole sentence
};

// "row 3 (id 17)" / "row 3": a row as a fault names it.
std::string RowName(size_t index, const std::optional<int64_t>& id);

// The fault as config-data prints it (see the header comment).
std::string FaultText(const Fault& fault);

class Faults {
 public:
  explicit Faults(size_t cap = 100) : cap_(cap) {}

  void Add(Fault fault);
  // One more fault that was not looked at in detail (a search that stopped at its limit).
  void AddUncounted() { more_ = true; }

  size_t count() const { return count_; }
  bool empty() const { return count_ == 0 && !more_; }
  // The first `cap` faults, in the order they were found.
  const std::vector<Fault>& kept() const { return kept_; }
  // "... and 50 more" / "... and more" when not every fault was kept; empty otherwise.
  std::string MoreText() const;

 private:
  size_t cap_;
  size_t count_ = 0;
  bool more_ = false;
  std::vector<Fault> kept_;
};

}  // namespace configdata
