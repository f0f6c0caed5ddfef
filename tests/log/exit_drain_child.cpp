// Logs asynchronously, then ends the process at once: every queued line must still appear.
#include <string>

#include "platform/base/process.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  logging::Logger* l = new logging::Logger();  // like the framework's: never destroyed
  l->SetColor(false);
  l->SetFlags(43);
  for (int i = 0; i < 20000; ++i) l->Info({"line", i});
  if (argc > 1 && std::string(argv[1]) == "fatal") base::ExitFatal(base::Error::New("boom"));
  base::ExitProcess(0);
}
