#include "modules/config/service/cdk.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "modules/config/service/sign.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/base/secure_random.h"

namespace service {

int64_t charsetWithSymbolSize = static_cast<int64_t>(kCodeAlphabet.size());

namespace {

ByteSource g_testBytes;
UUIDSource g_testUUID;

// Codes longer than this are refused rather than risking an allocation failure.
constexpr int64_t kMaxCodeLength = int64_t{1} << 30;

template <class Draw>
base::Result<std::string> DrawCode(int64_t length, Draw&& drawByte) {
  std::string code(static_cast<size_t>(length), '\0');
  const auto bound = static_cast<unsigned>(charsetWithSymbolSize);
  for (char& c : code) {
    unsigned v;
    do {
      uint8_t b;
      if (base::Error err = drawByte(b)) return err;
      v = b & 0x3F;
    } while (v >= bound);
    c = kCodeAlphabet[v];
  }
  return code;
}

// A set of codes held in a vector it does not own, by index: open addressing over 8-byte
// slots (32-bit hash tag, 32-bit index + 1), so that a probe costs one cache line and the
// strings are compared only when the tags agree. Sized once; no removal.
// Large tables ask for transparent huge pages: the probes are random, and with 4 KiB pages
// nearly every one of them would also miss the TLB.
class CodeIndexSet {
 public:
  CodeIndexSet(const std::vector<std::string>& owner, size_t expected)
      : owner_(owner), mask_(std::bit_ceil(std::max<size_t>(16, expected + expected / 2 + 1)) - 1),
        slots_(AllocateSlots(mask_ + 1)) {}

  static uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  bool Contains(std::string_view s, uint64_t hash) const {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return false;
      if (static_cast<uint32_t>(slot >> 32) == tag && owner_[static_cast<uint32_t>(slot) - 1] == s) return true;
    }
  }
  // Starts loading the slot a later Contains/Insert of `hash` will probe first.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // Adds owner[index], which must not be present yet.
  void Insert(size_t index, uint64_t hash) {
    size_t i = hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (hash >> 32 << 32) | (static_cast<uint64_t>(index) + 1);
  }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  static std::unique_ptr<uint64_t[], Free> AllocateSlots(size_t n) {
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t bytes = n * sizeof(uint64_t);
    void* p = nullptr;
    if (bytes >= kHugePage) {
      p = std::aligned_alloc(kHugePage, bytes);
      if (p) madvise(p, bytes, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return std::unique_ptr<uint64_t[], Free>(static_cast<uint64_t*>(p));
  }

  const std::vector<std::string>& owner_;
  size_t mask_;
  std::unique_ptr<uint64_t[], Free> slots_;
};

// Asks for transparent huge pages on the whole 2 MiB pages inside a large buffer that is about
// to be filled: batches of a million codes touch hundreds of megabytes, and on virtual
// machines a fault per 4 KiB page costs more than the work done on it.
void AdviseHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + bytes;
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

base::Result<std::string> generateSecureCode(int64_t length) {
  if (length <= 0) return std::string();
  if (length > kMaxCodeLength) return base::Errorf("code length %d is too large", length);
  if (g_testBytes) return DrawCode(length, g_testBytes);
  // Fetch as many bytes as positions are still empty: every fetched byte is one draw, so
  // none is wasted, and a 16-character code takes one or two fetches instead of 18.
  std::string code(static_cast<size_t>(length), '\0');
  const auto bound = static_cast<unsigned>(charsetWithSymbolSize);
  uint8_t block[64];
  size_t filled = 0;
  while (filled < code.size()) {
    const size_t n = std::min(code.size() - filled, sizeof block);
    if (base::Error err = base::SecureRandomRead(block, n)) return err;
    for (size_t i = 0; i < n; ++i) {
      const unsigned v = block[i] & 0x3F;
      if (v < bound) code[filled++] = kCodeAlphabet[v];
    }
  }
  std::memset(block, 0, sizeof block);
  return code;
}

std::string Generate16CharSecure() {
  base::Result<std::string> code = generateSecureCode(cdkCodeLength);
  if (code.ok()) return std::move(code).value();
  // The secure draw failed: fall back to a UUID-derived code; its error is dropped.
  base::Result<std::array<uint8_t, 16>> uuid = g_testUUID ? g_testUUID() : base::NewUUIDv4();
  if (!uuid.ok()) base::Fatal(uuid.error());
  const std::array<char, 36> text = base::UUIDText(*uuid);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(cdkCodeLength), '\0');
  for (size_t i = 0; i < out.size() / 2; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 0xF];
  }
  return out;
}

base::Result<std::vector<std::string>> buildUniqueCodes(int64_t count, const CodeGenerator& generator,
                                                        const CodeExistsFunc& exists) {
  if (count <= 0) return std::vector<std::string>();
  const auto wanted = static_cast<size_t>(count);
  if (wanted >= (size_t{1} << 31)) return base::Errorf("code count %d is too large", count);
  std::vector<std::string> codes;
  codes.reserve(wanted);
  AdviseHugePages(codes.data(), codes.capacity() * sizeof(std::string));
  CodeIndexSet selected(codes, wanted);

  while (codes.size() < wanted) {
    const size_t remaining = wanted - codes.size();
    const size_t batchSize = std::max(2 * remaining, remaining + 4);
    std::vector<std::string> candidates;
    candidates.reserve(batchSize);
    AdviseHugePages(candidates.data(), candidates.capacity() * sizeof(std::string));
    // Left uninitialised: every slot is written before it is read.
    std::unique_ptr<uint64_t[]> hashes(new uint64_t[batchSize]);
    AdviseHugePages(hashes.get(), batchSize * sizeof(uint64_t));
    CodeIndexSet candidateSet(candidates, batchSize);
    // Draw the missing number of codes in one go, then drop repeats in draw order. This calls
    // the generator exactly as often as drawing one code at a time would (each round asks only
    // for what is still missing), and lets the set probes be prefetched: they are random
    // memory accesses, the dominant cost for large batches.
    while (candidates.size() < batchSize) {
      const size_t first = candidates.size();
      for (size_t k = first; k < batchSize; ++k) {
        base::Result<std::string> code = generator();
        if (!code.ok()) return code.error();
        hashes[k] = CodeIndexSet::Hash(*code);
        candidates.push_back(std::move(code).value());
      }
      constexpr size_t kAhead = 16;
      size_t kept = first;
      for (size_t k = first; k < batchSize; ++k) {
        if (k + kAhead < batchSize) {
          selected.Prefetch(hashes[k + kAhead]);
          candidateSet.Prefetch(hashes[k + kAhead]);
        }
        const uint64_t hash = hashes[k];
        if (selected.Contains(candidates[k], hash) || candidateSet.Contains(candidates[k], hash)) continue;
        if (kept != k) {
          candidates[kept] = std::move(candidates[k]);
          hashes[kept] = hash;
        }
        candidateSet.Insert(kept, hash);
        ++kept;
      }
      candidates.resize(kept);
    }
    base::Result<CodeSet> existing = exists(candidates);
    if (!existing.ok()) return existing.error();
    for (size_t i = 0; i < candidates.size() && codes.size() < wanted; ++i) {
      if (!existing->empty() && existing->contains(candidates[i])) continue;
      codes.push_back(std::move(candidates[i]));
      selected.Insert(codes.size() - 1, hashes[i]);
    }
  }
  return codes;
}

void Init() {
  charsetWithSymbolSize = static_cast<int64_t>(kCodeAlphabet.size());
  InitSignStageDays();
}

void TEST_SetByteSource(ByteSource source) { g_testBytes = std::move(source); }
void TEST_SetUUIDSource(UUIDSource source) { g_testUUID = std::move(source); }

}  // namespace service
