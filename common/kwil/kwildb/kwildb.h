// kwildb: the framework's registry of database drivers, by database type.
//
// A driver turns the settings of one database node into an open ORM handle. The registry is
// created empty by Init() (a start-up step that runs before any driver module's), filled by
// the driver modules' start-up steps, and only read afterwards: it has no lock, so Register
// must not run concurrently with anything else.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/database/node.h"
#include "platform/orm/db.h"

namespace kwildb {

// The settings of one database node as the configuration gives them.
using DatabaseNode = database::Node;

// The driver contract. Drivers keep no state per call and may serve any number of nodes.
class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a new ORM handle for `node`; on failure no handle and the error.
  virtual base::Result<std::shared_ptr<orm::DB>> GetConn(const DatabaseNode& node) = 0;
};

// Type name (compared exactly) to driver. Drivers are owned by their modules and live as long
// as the process.
extern std::map<std::string, Driver*> driverMap;

// Enters `driver` under `name`, replacing an earlier entry of that name.
void Register(const std::string& name, Driver* driver);

// The handle from the driver registered for `node.Type`; without one, the missing-driver
// error (MissingDriverError), which carries the call stack and no code.
base::Result<std::shared_ptr<orm::DB>> GetConn(const DatabaseNode& node);

// The text of the missing-driver error for database type `type`.
std::string MissingDriverText(const std::string& type);

// The module's start-up step: an empty registry.
void Init();

}  // namespace kwildb
