/*
 * Defines three process-wide maps, each empty until some module inserts entries.
 */
#include "common/kwil/registries.h"

namespace kwil {

std::map<std::string, std::vector<std::shared_ptr<ColumnInfo>>> ModelInfo;
std::map<std::string, std::shared_ptr<KwilFunc>> FuncMap;
std::map<uint32_t, Cmd> CmdCache;

}  // namespace kwil
