// Generator: a time-based generator of unsigned 32-bit identifiers.
//
// Layout of an identifier (most significant bit first):
//   bits 31..5  seconds since Epoch (27 bits)
//   bits  4..0  node number (5 bits, 0 to 31)
// Why this split: the node needs 5 bits, and the clock must last years from the fixed epoch
// 2025-01-01, which leaves 27 bits — 134,217,727 seconds, about 4 years 3 months (until
// 2029-04-04 UTC). No bit is left for a per-second sequence, so MaxSequencePerSecond() is 1:
// one identifier per node and second. Get() on a second already used waits for the next
// second (without holding the lock, so GetLastTimestamp and other callers are not held up); a
// clock that steps back is treated as standing still at the last second used, so a generator
// never issues the same identifier twice. Past MaxAge() Get() raises a fatal error
// rather than wrap around into identifiers already issued.
//
// Thread-safety: every operation is safe for concurrent use (`mu` guards the clock state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace utils {

class Generator {
 public:
  // Requires nodeID <= 31.
  Generator(std::chrono::system_clock::time_point epoch, uint8_t nodeID);

  // A new identifier; waits when this second's sequence is used up.
  uint32_t Get();
  // The second (since Epoch) of the last identifier issued; 0 before the first.
  uint32_t GetLastTimestamp();
  uint8_t GetNodeID() const { return nodeID; }
  // The largest second since Epoch an identifier can carry (2^27 - 1).
  uint32_t MaxAge() const;
  // Identifiers per node and second (1).
  uint8_t MaxSequencePerSecond() const;

  std::chrono::system_clock::time_point Epoch;

  // Test hooks: the clock Get reads and its wait for a later time (null restores the system
  // clock and sleeping). Set them before the generator is shared.
  using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
  using SleepFunc = std::function<void(std::chrono::system_clock::time_point)>;
  void TEST_SetClock(ClockFunc now, SleepFunc sleepUntil);

 private:
  std::chrono::system_clock::time_point Now() const;

  ClockFunc now_;
  SleepFunc sleepUntil_;
  uint8_t nodeID;
  uint8_t sequence = 0;
  uint32_t lastSec = 0;
  std::mutex mu;
};

// A generator from `epoch` and `nodeID`; a node above 31 raises the fatal error
// "node ID must be between 0 and 31".
std::shared_ptr<Generator> NewGen(std::chrono::system_clock::time_point epoch, uint8_t nodeID);

}  // namespace utils
