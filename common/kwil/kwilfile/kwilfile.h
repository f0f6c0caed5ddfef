// kwilfile: the registry of file-storage drivers by name. Created empty at start-up; nothing
// in this executable registers a driver, and the driver contract is left to the drivers.
//
// Thread-safety: written only during start-up, read without locks after.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kwilfile {

// A file-storage driver (its operations are defined by the storage modules).
class Driver {
 public:
  virtual ~Driver() = default;
};

extern std::map<std::string, std::shared_ptr<Driver>> FileMap;

// The module's start-up step: FileMap empty.
void Init();

}  // namespace kwilfile
