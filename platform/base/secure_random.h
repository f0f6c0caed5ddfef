// Cryptographically secure random bytes from the operating system's generator.
//
// Each thread keeps a 4 KiB buffer refilled with getrandom(2), so that a draw of one byte
// costs a few instructions instead of a system call. The buffer is discarded in a child
// after fork (pthread_atfork bumps a generation counter the buffers check), so a child never
// repeats its parent's bytes; consumed bytes are wiped from the buffer.
//
// Thread-safety: safe for concurrent use (the buffers are per thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace base {

// Fills `out` with `n` secure random bytes, or returns the generator's error.
Error SecureRandomFill(uint8_t* out, size_t n);

// `n` secure random bytes through the calling thread's buffer (cheap for small `n`).
Error SecureRandomRead(uint8_t* out, size_t n);

// One secure random byte through the calling thread's buffer.
inline Error SecureRandomByte(uint8_t& out) { return SecureRandomRead(&out, 1); }

// A random version-4 UUID (RFC 4122) as its 16 bytes, read directly from the generator.
Result<std::array<uint8_t, 16>> NewUUIDv4();

// The canonical 36-character lower-case text form of a UUID.
std::array<char, 36> UUIDText(const std::array<uint8_t, 16>& uuid);

}  // namespace base
