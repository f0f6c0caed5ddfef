// ServerList's identifier rule and its columns.
#include <string>

#include "common/kwil/kwilconfig/kwilconfig.h"

namespace kwilconfig {

std::string ServerList::GetID() const {
  // Unsigned 32-bit on purpose: the identifier wraps like the stored column does.
  uint32_t id = OnlineID * uint32_t{100000} + Port;
  return std::to_string(id);
}

// The addresses and access data are plain text (type:string); expire_time defaults to
// midnight of the day the table is migrated.
const orm::FieldsOf<ServerList>& ServerList::Fields() {
  using R = ServerList;
  static const orm::FieldsOf<R> kFields{
      ORM_FIELD(OnlineID, "online_id", "uniqueIndex;comment:'在线ID'"),
      ORM_FIELD(Name, "name", "comment:'服务器名称'"),
      ORM_FIELD(IP, "ip", "type:string;comment:'服务器IP'"),
      ORM_FIELD(Port, "port", "comment:'端口号，通常是小整数'"),
      ORM_FIELD(IsOpen, "is_open", "not null;default:0;comment:'是否开启'"),
      ORM_FIELD(LoginAddr, "login_addr", "type:string;comment:'登录地址'"),
      ORM_FIELD(Account, "account", "type:string;comment:'账号'"),
      ORM_FIELD(Password, "password", "type:string;comment:'密码'"),
      ORM_FIELD(CanPort, "can_port", "type:jsonb;comment:'可连接端口'"),
      ORM_FIELD(IsVip, "is_vip", "not null;default:0;comment:'是否为VIP服务器'"),
      ORM_FIELD(IsDebug, "is_debug", "default:0;comment:'是否为调试模式'"),
      ORM_FIELD(Owner, "owner", "comment:'服务器属主'"),
      ORM_FIELD(Desc, "desc", "comment:'服务器描述'"),
      ORM_FIELD(OldScreen, "old_screen", "comment:'服务器screen参数'"),
      ORM_FIELD(ExpireTime, "expire_time", "default:0;comment:'到期时间'"),
  };
  return kFields;
}

}  // namespace kwilconfig
