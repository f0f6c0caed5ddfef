#include "common/utils/generator.h"

#include <thread>

#include "platform/base/process.h"

namespace utils {

namespace {

constexpr int kNodeBits = 5;
constexpr uint32_t kMaxNode = (1u << kNodeBits) - 1;
constexpr uint32_t kMaxAge = (1u << (32 - kNodeBits)) - 1;
constexpr uint8_t kMaxSequence = 1;

}  // namespace

Generator::Generator(std::chrono::system_clock::time_point epoch, uint8_t node) : Epoch(epoch), nodeID(node) {}

uint32_t Generator::MaxAge() const { return kMaxAge; }
uint8_t Generator::MaxSequencePerSecond() const { return kMaxSequence; }

uint32_t Generator::GetLastTimestamp() {
  std::lock_guard lock(mu);
  return lastSec;
}

void Generator::TEST_SetClock(ClockFunc now, SleepFunc sleepUntil) {
  now_ = std::move(now);
  sleepUntil_ = std::move(sleepUntil);
}

std::chrono::system_clock::time_point Generator::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

uint32_t Generator::Get() {
  std::unique_lock lock(mu);
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - Epoch).count();
    if (elapsed < 0) base::Fatalf("id generator: the clock is before the epoch");
    if (elapsed > static_cast<int64_t>(kMaxAge)) base::Fatalf("id generator: more than %d seconds past the epoch", kMaxAge);
    uint32_t sec = static_cast<uint32_t>(elapsed);
    if (sec < lastSec) sec = lastSec;  // clock stepped back: stand still
    if (sec != lastSec) {
      lastSec = sec;
      sequence = 0;
    }
    // Second 0 counts as used once issued; `sequence` tells whether it was.
    if (sequence < kMaxSequence) {
      ++sequence;
      return sec << kNodeBits | nodeID;
    }
    // This second is used up: sleep to the start of the next one, without the lock (after a
    // clock step back that can be long, and nobody else should wait on it meanwhile).
    const auto next = Epoch + std::chrono::seconds(static_cast<int64_t>(lastSec) + 1);
    lock.unlock();
    if (sleepUntil_) sleepUntil_(next);
    else std::this_thread::sleep_until(next);
    lock.lock();
  }
}

std::shared_ptr<Generator> NewGen(std::chrono::system_clock::time_point epoch, uint8_t nodeID) {
  if (nodeID > kMaxNode) base::Fatalf("node ID must be between 0 and 31");
  return std::make_shared<Generator>(epoch, nodeID);
}

}  // namespace utils
