// The table-record contract (IModel) and the base record every table record carries (Model).
//
// A table record names its table and its database group; CreateTable (persistence.h) creates
// or updates that table. Every table record holds a Model first (directly or through a base
// record) and overrides both operations. Records are plain values; not thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/fields.h"

namespace kwil {

class IModel {
 public:
  virtual ~IModel() = default;
  // Name of the database group that holds the record's table.
  virtual std::string GroupName() const = 0;
  // Name of the record's table.
  virtual std::string TableName() const = 0;
};

// A point in time that may be absent (stored as timestamptz).
using OptionalTime = std::optional<std::chrono::system_clock::time_point>;

// The base record: columns id, createTime, updateTime, deleted_at of every table.
struct Model : IModel {
  uint64_t ID = 0;          // primary key
  OptionalTime CreateTime;  // when the row was created
  OptionalTime UpdateTime;  // when the row was last updated
  OptionalTime DeletedAt;   // when the row was deleted; indexed

  std::string GroupName() const override { return "default"; }
  // A record that forgets to name its table lands here, visibly.
  std::string TableName() const override { return "this_table_should_not_exist"; }

  static const orm::FieldsOf<Model>& Fields();
};

// A table record: a record with a field table of its own that names its table and group.
template <class R>
concept TableRecord = orm::Record<R> && std::derived_from<R, IModel>;

}  // namespace kwil
