// ServerList's identifier rule.
#include <string>

#include "common/kwil/kwilconfig/kwilconfig.h"

namespace kwilconfig {

std::string ServerList::GetID() const {
  // Unsigned 32-bit on purpose: the identifier wraps like the stored column does.
  uint32_t id = OnlineID * uint32_t{100000} + Port;
  return std::to_string(id);
}

}  // namespace kwilconfig
