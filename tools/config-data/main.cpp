// config-data: the configuration service's tables as files, for operators (tool.h).
#include "tools/config-data/tool.h"

int main(int argc, char** argv) { configdata::Main(argc, argv); }
