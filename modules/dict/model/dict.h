// Dictionary tables: dictionary types (dict_type) and their entries (dict_info), lists of
// named values for the back office. Entries may form a tree through their parent.
//
// Every column is named explicitly; besides the base columns none carries a comment. Neither
// table has a foreign key or a unique index: an entry may name a type that has no row, and two
// types may share a key. Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/kwil/model.h"

namespace dict {

struct DictType : kwil::Model {
  std::string Name;  // display name
  std::string Key;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "dict_type"; }

  static const orm::FieldsOf<DictType>& Fields();
};

// An entry: required type, name, sort order and value; optional remark and parent (NULL in
// the table, null in JSON, when absent).
struct DictInfo : kwil::Model {
  int32_t TypeID = 0;  // the dict_type row's id (column typeId)
  std::string Name;
  int32_t Ordernum = 0;  // sort order
  std::optional<std::string> Remark;
  int32_t Value = 0;
  std::optional<int32_t> ParentID;  // the parent entry's id (column parentId)

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "dict_info"; }

  static const orm::FieldsOf<DictInfo>& Fields();
};

}  // namespace dict
