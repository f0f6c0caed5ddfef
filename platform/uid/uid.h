// uid: instance identifiers of 32 characters, digits and lower-case letters.
//
// Parts, each a base-36 number fitted to its width (left-padded with '0', the low digits kept
// when longer): machine 7 (a hash of the host's machine id and name), process 4 (the process
// id), time 12 (nanoseconds since the Unix epoch), sequence 3 (a process-wide counter) and
// random 6 (secure random bytes).
//
// Thread-safety: New() is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace uid {

std::string New();

// `value` in base 36 fitted to `width` characters.
std::string Base36(uint64_t value, int width);

}  // namespace uid
