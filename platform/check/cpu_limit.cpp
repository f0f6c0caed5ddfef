/*
 * Parses processor counts and narrows CPU affinity thread by thread, because Linux keeps a mask
 * for each thread. The constructor saves a thread's mask before changing it; the destructor lists
 * the threads again and matches them to the saved masks by id. Both leave the calling thread for
 * last.
 */
#include "platform/check/cpu_limit.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "platform/base/format.h"
#include "platform/check/threads.h"

namespace check {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


}  // namespace

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the fallback to 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<std::vector<int>> ParseCpuList(std::string_view text) {
  std::vector<int> counts;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    if (!entry.empty()) {
      // A decimal integer with an optional sign; only a positive one is a processor count.
      const std::string_view digits = entry[0] == '+' ? entry.substr(1) : entry;
      int n = 0;
      // from_chars takes no leading plus, so it was stripped above. "4x" stops before the x and
      // fails the end test, a number too large for int sets ec, and "+-3" parses as -3 and fails n
      // <= 0.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
        return base::Errorf("testing: invalid value %q for -test.cpu", entry);
      }
      counts.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return counts;
}

CpuLimit::CpuLimit(int processors) {
  CPU_ZERO(&entryMask_);
  if (sched_getaffinity(0, sizeof entryMask_, &entryMask_) != 0) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int taken = 0;
  // Picks the lowest allowed processors, not the lowest numbers: with 2, 3, 6 and 7 allowed and a
  // limit of 2, it takes 2 and 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
    if (CPU_ISSET(cpu, &entryMask_)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  // A limit of zero or less also ends here, leaving active_ false so that the destructor restores
  // nothing.
  if (taken == 0) return;
  active_ = true;
  const pid_t self = gettid();
  for (pid_t id : ThreadIds()) {
    if (id == self) continue;
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(id, sizeof before, &before) != 0) continue;  // the thread has ended
    saved_.emplace_back(id, before);
    sched_setaffinity(id, sizeof limited, &limited);
  }
  // Id 0 means the calling thread, whose former mask is in entryMask_ rather than saved_.
  sched_setaffinity(0, sizeof limited, &limited);
}

CpuLimit::~CpuLimit() {
  if (!active_) return;
  const pid_t self = gettid();
  // A fresh listing also reaches threads started under the limit, which have no saved mask.
  for (pid_t id : ThreadIds()) {
    if (id == self) continue;
    const cpu_set_t* mask = &entryMask_;
    for (const auto& [saved, before] : saved_) {
      if (saved == id) mask = &before;
    }
    sched_setaffinity(id, sizeof *mask, mask);
  }
  sched_setaffinity(0, sizeof entryMask_, &entryMask_);
}

}  // namespace check
