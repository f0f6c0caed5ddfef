// The floor for start-up timing: linked with the same libraries as the check executable,
// runs no start-up step.
#include "modules/config/service/startup_list.h"

int main(int argc, char**) {
  // Keeps the start-up list (and with it every library) linked in.
  return argc > 100 ? static_cast<int>(service::StartupList().size()) : 0;
}
