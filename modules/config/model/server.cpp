#include "modules/config/model/server.h"

namespace model {

// expire_time defaults to midnight of the day the table is migrated.
const orm::FieldsOf<ServerShow>& ServerShow::Fields() {
  using R = ServerShow;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(ServerID, "server_id", "uniqueIndex;comment:'服务器ID'"),
      ORM_FIELD(Name, "name", "comment:'服务器展示名'"),
      ORM_FIELD(Owner, "owner", "comment:'服务器属主'"),
      ORM_FIELD(ExpireTime, "expire_time", "default:0;comment:'展示到期时间'"),
  };
  return kFields;
}

// Columns 5 to 19 are the framework entry's own (kwilconfig's field table).
const orm::FieldsOf<ServerList>& ServerList::Fields() {
  using R = ServerList;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_BASE(kwilconfig::ServerList),
      ORM_FIELD(ServerShow, "server_show,omitempty", "-"),
      ORM_FIELD(IsOnline, "isonline", "column:isonline;default:0;comment:'是否在线'"),
  };
  return kFields;
}

}  // namespace model
