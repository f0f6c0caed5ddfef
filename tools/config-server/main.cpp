// config-server: the configuration service's server (tool.h).
#include "tools/config-server/tool.h"

int main(int argc, char** argv) { configserver::Main(argc, argv); }
