/*
 * Gives the group-to-connection map its single definition, shared across modules.
 */
#include "common/kwil/connections.h"

namespace kwil {

std::map<std::string, std::shared_ptr<orm::DB>> GormDBS;

}  // namespace kwil
