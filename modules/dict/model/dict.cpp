/*
 * Maps the two dictionary records to their columns, each table listing the kwil::Model base fields
 * ahead of the record's own.
 */
#include "modules/dict/model/dict.h"

namespace dict {

const orm::FieldsOf<DictType>& DictType::Fields() {
  using R = DictType;
  // Built once, on the first call, even if threads race to it; the returned reference stays valid
  // afterwards.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(Name, "name", "column:name;size:255;not null"),
      ORM_FIELD(Key, "key", "column:key;size:255;not null"),
  };
  return kFields;
}

const orm::FieldsOf<DictInfo>& DictInfo::Fields() {
  using R = DictInfo;
  // Remark and ParentID omit "not null" because their members are optional.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(TypeID, "typeId", "column:typeId;not null"),
      ORM_FIELD(Name, "name", "column:name;size:255;not null"),
      ORM_FIELD(Ordernum, "ordernum", "column:ordernum;not null"),
      ORM_FIELD(Remark, "remark", "column:remark;size:255"),
      ORM_FIELD(Value, "value", "column:value;not null"),
      ORM_FIELD(ParentID, "parentId", "column:parentId"),
  };
  return kFields;
}

}  // namespace dict
