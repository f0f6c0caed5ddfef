/*
 * Builds identifiers by joining five base-36 fields of fixed width, 7 + 4 + 12 + 3 + 6 characters,
 * so no separator is needed to tell them apart. New() hashes the machine once per process and
 * reads the clock and the shared counter on each call.
 */
#include "platform/uid/uid.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include "platform/base/secure_random.h"

namespace uid {

namespace {

// If the id file cannot be read, `id` stays empty and the hash rests on the host name alone.
uint64_t MachineHash() {
  std::string id;
  std::ifstream f("/etc/machine-id");
  std::getline(f, id);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return std::hash<std::string>{}(id + "/" + host);
}

}  // namespace

// Fills digits from the right: Base36(37, 3) gives "011", and Base36(1296, 2) gives "00" because
// the third digit is dropped.
std::string Base36(uint64_t value, int width) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value > 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value % 36];
    value /= 36;
  }
  return out;
}

std::string New() {
  static const uint64_t machine = MachineHash();
  static std::atomic<uint64_t> sequence{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  uint8_t rnd[8] = {};
  if (base::SecureRandomRead(rnd, sizeof rnd)) {
    // The random part only spreads identifiers; the time and sequence parts keep them unique.
    for (uint8_t& b : rnd) b = static_cast<uint8_t>(ns >> (b & 31));
  }
  uint64_t r = 0;
  for (uint8_t b : rnd) r = r << 8 | b;
  std::string out;
  out.reserve(32);
  out += Base36(machine, 7);
  out += Base36(static_cast<uint64_t>(getpid()), 4);
  out += Base36(static_cast<uint64_t>(ns), 12);
  // The counter's field repeats after 36^3 = 46656 calls; the atomic increment gives concurrent
  // callers different numbers.
  out += Base36(sequence.fetch_add(1) % (36ull * 36 * 36), 3);
  out += Base36(r, 6);
  return out;
}

}  // namespace uid
