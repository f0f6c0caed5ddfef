#include "platform/orm/sql_log.h"

#include "platform/log/log.h"

namespace orm {

void LogWarning(const std::string& message) { logging::WriteWarning(message); }

}  // namespace orm
