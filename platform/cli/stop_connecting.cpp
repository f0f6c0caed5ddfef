#include "platform/cli/stop_connecting.h"

#include "platform/base/process.h"
#include "platform/orm/db.h"

namespace cli {

bool StopConnecting(int status, std::string lastWords) {
  base::SetExitGuard([status, lastWords = std::move(lastWords)] {
    if (!orm::ConnectInterrupted()) return;
    base::ReserveExit();  // so that the exit below skips this guard
    base::ExitProcess(status, lastWords);
  });
  return orm::InterruptConnects();
}

}  // namespace cli
