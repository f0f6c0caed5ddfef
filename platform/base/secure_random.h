// Cryptographically secure random bytes.
//
// SecureRandomFill reads the operating system's generator (getrandom(2)). The per-thread
// path (SecureRandomRead) keeps a 4 KiB buffer refilled from the thread's own OpenSSL
// CTR-DRBG (AES-256, seeded and reseeded from the operating system; about four times faster
// here than getrandom, and unlike the shared RAND_bytes it takes no lock between threads), so
// that a draw of one byte costs a few instructions instead of a system call. After fork the
// child drops the buffer and the generator (pthread_atfork bumps a generation counter the
// threads check), so a child never repeats its parent's bytes; consumed bytes are wiped.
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
