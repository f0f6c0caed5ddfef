#include "modules/config/model/base_config.h"

namespace model {

// The remark's comment is the same on every table that carries BaseConfig.
const orm::FieldsOf<BaseConfig>& BaseConfig::Fields() {
  using R = BaseConfig;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(IsEnable, "is_enable", "not null;default:0;comment:'是否启用（1:启用，0:禁用）'"),
      ORM_FIELD(Remark, "remark", "size:255;default:'';comment:'性别配置备注（如：默认性别规则）'"),
  };
  return kFields;
}

}  // namespace model
