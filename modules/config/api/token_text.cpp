/*
 * Makes token texts from random bytes and converts their digests to and from hex. A new text is
 * hashed by HashToken and stored through DigestHex; ParseDigestHex brings the stored form back for
 * SameDigest to compare.
 */
#include "modules/config/api/token_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/format.h"

namespace configapi {

base::Result<std::string> NewTokenText() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error::New("the random generator failed: no token was made");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out(kTokenPrefix);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits are pending when a byte comes in, so 12 bits matter at a time and older ones
    // may fall off the top.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // 256 bits make 42 characters and leave 4 bits; shifted left by 2 they give the 43rd, without
  // '=' padding.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  // Wipes the raw bytes in a way the compiler may not drop, as it could a plain memset.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

TokenDigest HashToken(std::string_view token) {
  TokenDigest d{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string DigestHex(const TokenDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// "a5" gives 10 << 4 | 5 = 165; upper-case digits are read as well. After a bad digit *out may be
// partly written, so use it on true alone.
bool ParseDigestHex(std::string_view hex, TokenDigest* out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool SameDigest(const TokenDigest& a, const TokenDigest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

base::Error CheckTokenName(std::string_view name) {
  // Comes first because front() needs a non-empty name.
  if (name.empty() || name.size() > 64) return base::Error::New("a token name has 1 to 64 characters");
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return base::Error::New("a token name starts with a letter or a digit");
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') {
      return base::Error::New("a token name holds only letters, digits, '.', '_' and '-'");
    }
  }
  return {};
}

}  // namespace configapi
