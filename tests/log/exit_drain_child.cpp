// Logs asynchronously, then ends the process at once: every queued line must still appear.
// Modes: "normal" exits with status 0; "fatal" ends with a fatal error; "fatal-merged" does so
// with standard error sent to standard output (as 2>&1 would); "nothread" first makes every
// new thread fail to start, so the logger has no worker.
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform/base/process.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "normal";
  if (mode == "fatal-merged") dup2(STDOUT_FILENO, STDERR_FILENO);
  if (mode == "nothread") {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1} << 46);  // no thread's stack can be mapped
    pthread_setattr_default_np(&attr);
  }
  logging::Logger* l = new logging::Logger();  // like the framework's: never destroyed
  l->SetColor(false);
  l->SetFlags(43);
  for (int i = 0; i < 20000; ++i) l->Info({"line", i});
  if (mode.starts_with("fatal")) base::ExitFatal(base::Error::New("boom"));
  base::ExitProcess(0);
}
