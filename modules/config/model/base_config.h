// BaseConfig: the base record of most configuration tables.
//
// The base columns of Model, then is_enable and remark. BaseConfig itself is never
// registered: it names no table of its own ("this_table_should_not_exist"), and each record
// that carries it declares its own field table and table name. Plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/kwil/model.h"

namespace model {

struct BaseConfig : kwil::Model {
  int32_t IsEnable = 0;  // 1 = enabled, 0 = disabled
  std::string Remark;    // free remark

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "this_table_should_not_exist"; }

  static const orm::FieldsOf<BaseConfig>& Fields();
};

}  // namespace model
