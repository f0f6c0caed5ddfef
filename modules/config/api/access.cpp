/*
 * Holds the token set behind one atomic shared pointer. Replace builds a whole new Set and stores
 * it, while Check and TakeUsed load the pointer once and work on that set to the end. Entries that
 * stay are shared by the old and the new set, so a use stamped through the old one still reaches
 * TakeUsed. After an Entry is published only its two atomic times change; name, role and digest
 * are read without a lock.
 */
#include "modules/config/api/access.h"

#include <cstring>
#include <unordered_map>

#include "platform/http/header_values.h"

namespace configapi {

struct Access::Entry {
  std::string name;
  Role role = Role::kReader;
  TokenDigest digest{};
  // Seconds since the epoch of the last use, and of the last one TakeUsed handed out.
  std::atomic<int64_t> used{0};
  std::atomic<int64_t> taken{0};
};

struct Access::Set {
  // By the digest's first eight bytes; a collision only means a longer list.
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<Entry>>> byPrefix;
  std::vector<std::shared_ptr<Entry>> all;
};

namespace {

// Copies the bytes instead of casting, which avoids alignment and aliasing trouble. The number
// depends on the host's byte order, which is harmless because it serves only as a key in memory.
uint64_t Prefix(const TokenDigest& d) {
  uint64_t p;
  std::memcpy(&p, d.data(), sizeof p);
  return p;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Access::Access() = default;
Access::~Access() = default;

std::shared_ptr<const Access::Set> Access::Current() const { return set_.load(std::memory_order_acquire); }

// Calls must not overlap: the load of the old set and the store of the new one are separate steps,
// so the later store would win whole.
void Access::Replace(const std::vector<TokenRow>& rows) {
  std::shared_ptr<const Set> old = Current();
  auto next = std::make_shared<Set>();
  for (const TokenRow& row : rows) {
    auto role = ParseRole(row.role);
    if (row.revoked || !role) continue;
    std::shared_ptr<Entry> entry;
    if (old) {
      // The same token keeps its entry, and so its last-used time.
      auto it = old->byPrefix.find(Prefix(row.digest));
      if (it != old->byPrefix.end()) {
        for (const auto& e : it->second) {
          // A changed name or role gets a new entry, because the old one may be in use by a Check
          // on another thread.
          if (SameDigest(e->digest, row.digest) && e->name == row.name && e->role == *role) entry = e;
        }
      }
    }
    if (!entry) {
      entry = std::make_shared<Entry>();
      entry->name = row.name;
      entry->role = *role;
      entry->digest = row.digest;
    }
    next->byPrefix[Prefix(row.digest)].push_back(entry);
    next->all.push_back(std::move(entry));
  }
  set_.store(std::move(next), std::memory_order_release);
}

bool Access::Loaded() const { return Current() != nullptr; }

size_t Access::Size() const {
  auto s = Current();
  return s ? s->all.size() : 0;
}

Access::Decision Access::Check(std::optional<std::string_view> authorization, Role needed) const {
  std::shared_ptr<const Set> set = Current();
  if (!set) return {Verdict::kUnavailable, {}, "the tokens have not been read from the database yet"};
  if (!authorization) return {Verdict::kUnauthorized, {}, "no token: send Authorization: Bearer TOKEN"};
  std::optional<std::string_view> token = http::BearerToken(*authorization);
  if (!token) return {Verdict::kUnauthorized, {}, "the Authorization header is not a Bearer token"};
  const TokenDigest digest = HashToken(*token);
  auto it = set->byPrefix.find(Prefix(digest));
  // A plain pointer is enough here: `set` keeps the entry alive until the return, even if Replace
  // swaps the set meanwhile.
  const Entry* found = nullptr;
  if (it != set->byPrefix.end()) {
    for (const auto& e : it->second) {
      if (SameDigest(e->digest, digest)) found = e.get();
    }
  }
  if (found == nullptr) return {Verdict::kUnauthorized, {}, "unknown or revoked token"};
  if (!Allows(found->role, needed)) return {Verdict::kForbidden, found->role, "the token's role does not allow this"};
  const int64_t now = NowSeconds();
  // Writes at most about once a second per token, so busy threads mostly read the shared value.
  // Relaxed order suffices, as no other data depends on this time.
  if (found->used.load(std::memory_order_relaxed) != now) found->used.store(now, std::memory_order_relaxed);
  return {Verdict::kAllowed, found->role, {}};
}

std::vector<std::pair<std::string, TimePoint>> Access::TakeUsed() {
  std::vector<std::pair<std::string, TimePoint>> out;
  std::shared_ptr<const Set> set = Current();
  if (!set) return out;
  for (const auto& e : set->all) {
    const int64_t used = e->used.load(std::memory_order_relaxed);
    // With used 100 and taken 0 the token is handed out and taken becomes 100; it is handed out
    // again only once a use is stamped 101 or later.
    if (used > e->taken.load(std::memory_order_relaxed)) {
      e->taken.store(used, std::memory_order_relaxed);
      out.emplace_back(e->name, TimePoint(std::chrono::seconds(used)));
    }
  }
  return out;
}

}  // namespace configapi

