// The processor list of -test.cpu and the limit it puts on the process while a pass runs.
//
// A limit of N processors restricts the CPU affinity of every thread of the process to the
// first N processors it was allowed to use (all of them when it had fewer); threads started
// under the limit inherit it. Destroying the CpuLimit gives every thread back the affinity it
// had (threads started meanwhile get the entry thread's former one).
//
// Thread-safety: ParseCpuList and ProcessorCount are pure. A CpuLimit is made and destroyed by
// the entry thread while no check runs.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace check {

// The processors this process may run on now (at least 1).
int ProcessorCount();

// Reads "1,2, 4": entries trimmed of blanks, empty ones skipped. An entry that is not a
// positive decimal integer (a leading + allowed) gives the error
// "testing: invalid value \"ENTRY\" for -test.cpu".
// An empty result means "once, with the current limit".
base::Result<std::vector<int>> ParseCpuList(std::string_view text);

class CpuLimit {
 public:
  explicit CpuLimit(int processors);
  ~CpuLimit();
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

 private:
  bool active_ = false;                             // false: affinity unknown, nothing changed
  cpu_set_t entryMask_;                             // the calling thread's affinity before
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;  // every other thread's affinity before
};

}  // namespace check
