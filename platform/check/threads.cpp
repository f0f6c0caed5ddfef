/*
 * Lists the process's threads from the numeric entry names under /proc/self/task.
 */
#include "platform/check/threads.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

namespace check {

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  // With an error code a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t id = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace check
