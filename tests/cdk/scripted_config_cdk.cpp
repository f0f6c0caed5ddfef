// config-cdk-scripted: config-cdk drawing its codes from a scripted random source seeded by
// KWIL_TEST_CDK_SEED, so that tests know which codes it will draw; with
// KWIL_TEST_CDK_FAIL_AFTER=N the source fails once N bytes are drawn. Built for the tests only
// (into the tests' folder) and never installed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/cdk/scripted_codes.h"
#include "tools/config-cdk/tool.h"

int main(int argc, char** argv) {
  const char* seed = std::getenv(cdktest::kSeedVariable);
  if (seed == nullptr) {
    std::fprintf(stderr, "config-cdk-scripted: %s is not set\n", cdktest::kSeedVariable);
    return 2;
  }
  service::ByteSource bytes = cdktest::ScriptedBytes(std::stoull(seed));
  if (const char* after = std::getenv(cdktest::kFailAfterVariable)) bytes = cdktest::FailingAfter(std::stoull(after), bytes);
  service::TEST_SetByteSource(bytes);
  configcdk::Main(argc, argv);
}
