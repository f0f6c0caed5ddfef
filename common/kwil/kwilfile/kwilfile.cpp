/*
 * Defines the one shared driver map; Init drops whatever it held.
 */
#include "common/kwil/kwilfile/kwilfile.h"

namespace kwilfile {

std::map<std::string, std::shared_ptr<Driver>> FileMap;

void Init() { FileMap.clear(); }

}  // namespace kwilfile
