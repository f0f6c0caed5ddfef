// The threads of this process, as the kernel lists them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace check {

// The kernel ids of the process's threads now, in ascending order (empty if /proc is missing).
std::vector<pid_t> ThreadIds();

}  // namespace check
