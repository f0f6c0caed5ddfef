/*
 * Finds a node's driver by its type in one process-wide map and lets that driver open the handle;
 * a type without a driver yields an error with bilingual text.
 */
#include "common/kwil/kwildb/kwildb.h"

#include "platform/base/format.h"

namespace kwildb {

std::map<std::string, Driver*> driverMap;

namespace {

// Users who meet the missing-driver error are sent here.
constexpr char kDriversPage[] = "docs/database-drivers.md";

}  // namespace

void Register(const std::string& name, Driver* driver) { driverMap[name] = driver; }

std::string MissingDriverText(const std::string& type) {
  return base::Sprintf(
      "\ncannot find database driver for specified database type \"%s\""
      ", did you misspell type name \"%s\" or forget importing the database driver? "
      "possible reference: %s"
      "\n无法找到指定数据库类型的数据库驱动 \"%s\""
      "，您是否拼写错误了类型名称 \"%s\" 或者忘记导入数据库驱动？"
      "参考:%s",
      type, type, kDriversPage, type, type, kDriversPage);
}

base::Result<std::shared_ptr<orm::DB>> GetConn(const DatabaseNode& node) {
  // Uses find because operator[] would insert a null entry for an unknown type.
  auto it = driverMap.find(node.Type);
  // A null pointer passed to Register counts as a missing driver, so it is not dereferenced below.
  if (it == driverMap.end() || it->second == nullptr) {
    return base::Error::WithStack(MissingDriverText(node.Type));
  }
  return it->second->GetConn(node);
}

void Init() { driverMap.clear(); }

}  // namespace kwildb
