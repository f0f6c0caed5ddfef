/*
 * Calls the steps in turn and hands what one throws to base::ExitFatal, adding the module's name
 * only for ordinary exceptions.
 */
#include "platform/startup/startup.h"

#include <exception>

#include "platform/base/format.h"
#include "platform/base/process.h"

namespace startup {

void Run(std::span<const Step> steps) {
  for (const Step& step : steps) {
    try {
      step.run();
    } catch (const base::FatalError& f) {
      base::ExitFatal(f.error());
    } catch (const std::exception& e) {
      base::ExitFatal(base::Errorf("start-up of %s: %s", step.module, e.what()));
    }
  }
}

}  // namespace startup
