/*
 * Defines the shared settings pointer, which static initialization leaves null.
 */
#include "common/kwil/settings.h"

namespace kwil {

std::shared_ptr<const kwilconfig::sConfig> Config;

}  // namespace kwil
