// kwil::Config: the framework's settings record, shared by every module.
//
// Step A (kwil.h) sets it to kwilconfig::Config; afterwards nobody writes it and it is read
// without locks from any thread.
#pragma once

#include <memory>

#include "common/kwil/kwilconfig/kwilconfig.h"

namespace kwil {

// The settings record (kwilconfig::Config after the module's step); null before step A.
extern std::shared_ptr<const kwilconfig::sConfig> Config;

}  // namespace kwil
