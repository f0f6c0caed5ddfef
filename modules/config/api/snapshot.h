// One release of the configuration in memory, ready to serve: every table's file form (the
// bytes an export writes) plain and gzip-compressed, its row count and entity tag, an index of
// its rows by id, and the overview that GET /v1/config answers.
//
// A table's entity tag is taken from its bytes (SHA-256), so a table a release leaves alone
// keeps its tag (clients' conditional requests keep getting 304), every server holding the same
// bytes gives the same tag, and the tables a release changed are those whose tags differ.
// A row's tag is its table's and its id.
//
// A Snapshot is immutable once built and shared by every request that reads it; a new release
// is a new Snapshot that replaces the old one whole (holder.h). Thread-safe for reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/representation.h"

namespace configapi {

// A table as the loader read it.
struct TableBytes {
  std::string name;
  std::string bytes;        // the file form: "[\n{row},\n{row}\n]\n", or "[]\n"
  size_t rows = 0;
  bool restricted = false;  // holds secrets: served to the operator role and above only
};

struct RowRef {
  int64_t id = 0;
  size_t offset = 0;  // into the table's plain bytes
  size_t length = 0;
};

struct TableView {
  std::string name;
  size_t rows = 0;
  bool restricted = false;
  http::Representation body;  // plain and gzip, ETag, Cache-Control
  std::vector<RowRef> index;  // by id, ascending
};

class Snapshot {
 public:
  // Builds the snapshot of `release` from its tables. An error when a table's bytes are not
  // in the file form (a row line that is no JSON object with an integer "id", or an id twice).
  static base::Result<std::shared_ptr<const Snapshot>> Build(int64_t release, std::vector<TableBytes> tables);

  int64_t Release() const { return release_; }
  std::chrono::steady_clock::time_point LoadedAt() const { return loadedAt_; }
  // The tables, by name.
  const std::vector<TableView>& Tables() const { return tables_; }
  const TableView* Find(std::string_view name) const;
  // The row `id` of `table` as its line's JSON object, or nothing.
  std::optional<std::string_view> Row(const TableView& table, int64_t id) const;
  // GET /v1/config: {"release": N, "tables": [{"table", "rows", "etag", "role"}, ...]}.
  const http::Representation& Overview() const { return overview_; }

 private:
  Snapshot() = default;
  int64_t release_ = 0;
  std::chrono::steady_clock::time_point loadedAt_;
  std::vector<TableView> tables_;
  http::Representation overview_;
};

// The entity tag of a row of `table`.
std::string RowETag(const TableView& table, int64_t id);

// What watchers are told of a release: {"release": N, "tables": [changed tables]}.
std::string ReleaseJson(int64_t release, const std::vector<std::string>& changed);

}  // namespace configapi
