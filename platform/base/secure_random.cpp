#include "platform/base/secure_random.h"

#include <pthread.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/base/format.h"

namespace base {

namespace {

std::atomic<uint64_t> g_forkGeneration{0};

void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct ForkGuardInstaller {
  ForkGuardInstaller() { pthread_atfork(nullptr, nullptr, OnForkChild); }
};
const ForkGuardInstaller g_installForkGuard;

Error OpenSSLError(const char* what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  return Errorf("%s: %s", what, reason);
}

// The thread's own AES-256 CTR-DRBG, seeded from the operating system. One per thread, so
// that drawing threads share no lock.
struct ThreadDrbg {
  EVP_RAND_CTX* ctx = nullptr;
  ~ThreadDrbg() { EVP_RAND_CTX_free(ctx); }

  Error Generate(uint8_t* out, size_t n) {
    if (ctx == nullptr) {
      // The system's OpenSSL configuration (engines, TLS policy) does not concern a DRBG, and
      // reading it costs a few milliseconds of start-up.
      static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
      (void)initialised;
      EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
      if (rand == nullptr) return OpenSSLError("secure random generator");
      ctx = EVP_RAND_CTX_new(rand, nullptr);
      EVP_RAND_free(rand);
      if (ctx == nullptr) return OpenSSLError("secure random generator");
      char cipher[] = "AES-256-CTR";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                   OSSL_PARAM_construct_end()};
      if (EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params) != 1) {
        EVP_RAND_CTX_free(ctx);
        ctx = nullptr;
        return OpenSSLError("seed secure random generator");
      }
    }
    if (EVP_RAND_generate(ctx, out, n, 256, 0, nullptr, 0) != 1) return OpenSSLError("read secure random bytes");
    return {};
  }
  // After fork the child must not continue the parent's stream.
  void Forget() {
    EVP_RAND_CTX_free(ctx);
    ctx = nullptr;
  }
};

struct ThreadBuffer {
  uint8_t bytes[4096];
  size_t pos = sizeof bytes;  // empty
  uint64_t generation = 0;
  ThreadDrbg drbg;
};

thread_local ThreadBuffer t_buffer;

}  // namespace

Error SecureRandomFill(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Errorf("read secure random bytes: %s", std::strerror(errno));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Error SecureRandomRead(uint8_t* out, size_t n) {
  ThreadBuffer& b = t_buffer;
  const uint64_t gen = g_forkGeneration.load(std::memory_order_relaxed);
  if (b.generation != gen) {  // forked: never reuse the parent's bytes or generator state
    b.pos = sizeof b.bytes;
    b.drbg.Forget();
    b.generation = gen;
  }
  while (n > 0) {
    if (b.pos == sizeof b.bytes) {
      if (Error err = b.drbg.Generate(b.bytes, sizeof b.bytes)) return err;
      b.pos = 0;
    }
    const size_t take = std::min(n, sizeof b.bytes - b.pos);
    std::memcpy(out, b.bytes + b.pos, take);
    std::memset(b.bytes + b.pos, 0, take);  // a used byte is never handed out again
    b.pos += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<std::array<uint8_t, 16>> NewUUIDv4() {
  std::array<uint8_t, 16> u;
  if (Error err = SecureRandomFill(u.data(), u.size())) return err;
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::array<char, 36> UUIDText(const std::array<uint8_t, 16>& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 36> out;
  size_t w = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[w++] = '-';
    out[w++] = kHex[uuid[i] >> 4];
    out[w++] = kHex[uuid[i] & 0xF];
  }
  return out;
}

}  // namespace base
