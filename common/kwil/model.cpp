#include "common/kwil/model.h"

namespace kwil {

// Whoever writes a row fills createTime and updateTime; "index,priority:1" names no index.
const orm::FieldsOf<Model>& Model::Fields() {
  using R = Model;
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(ID, "id", "primaryKey"),
      ORM_FIELD(CreateTime, "createTime", "column:createTime;index,priority:1;not null;comment:创建时间;autoCreateTime:nano"),
      ORM_FIELD(UpdateTime, "updateTime", "column:updateTime;index,priority:1;not null;comment:更新时间;autoUpdateTime:nano"),
      ORM_FIELD(DeletedAt, "deletedAt", "index"),
  };
  return kFields;
}

}  // namespace kwil
