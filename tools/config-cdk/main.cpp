// config-cdk: issues new CDK redemption codes into config_gift_cdk, for operators (tool.h).
#include "tools/config-cdk/tool.h"

int main(int argc, char** argv) { configcdk::Main(argc, argv); }
