#include "platform/redis/cache_adapter.h"

#include <algorithm>
#include <map>

#include "platform/base/format.h"
#include "platform/redis/slot.h"

namespace redis {

namespace {

// About 146 million years: far beyond any use, and well clear of Redis's overflow check.
constexpr int64_t kMaxTtlMillis = int64_t{1} << 62;
// Keys per DEL when clearing.
constexpr size_t kDeleteBatch = 256;

using Args = std::vector<std::string>;

class RedisAdapter : public cache::Adapter {
 public:
  RedisAdapter(std::shared_ptr<Client> c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}

  base::Error Set(const std::string& key, const std::string& value, cache::Duration ttl) override {
    Args args{"SET", prefix_ + key, value};
    if (ttl.count() > 0) {
      // Redis refuses an expiry whose time overflows; a longer one is "never" in practice.
      args.push_back("PX");
      args.push_back(std::to_string(std::min<int64_t>(ttl.count(), kMaxTtlMillis)));
    }
    auto r = Call(args);
    return r.ok() ? base::Error() : r.error();
  }

  base::Result<std::optional<std::string>> Get(const std::string& key) override {
    auto r = Call({"GET", prefix_ + key});
    if (!r.ok()) return r.error();
    if (r->type != Reply::Type::kString) return std::optional<std::string>();
    return std::optional<std::string>(std::move(r->str));
  }

  base::Result<bool> Contains(const std::string& key) override {
    auto r = Call({"EXISTS", prefix_ + key});
    if (!r.ok()) return r.error();
    return r->integer > 0;
  }

  base::Error Remove(const std::string& key) override {
    auto r = Call({"DEL", prefix_ + key});
    return r.ok() ? base::Error() : r.error();
  }

  base::Error Clear() override {
    std::vector<Args> dels;
    auto keys = Keys();
    if (!keys.ok()) return keys.error();
    if (c_->mode() == Mode::kCluster) {
      // A command's keys must share a slot.
      std::map<int, std::vector<std::string>> bySlot;
      for (std::string& k : *keys) bySlot[KeySlot(k)].push_back(std::move(k));
      for (auto& [slot, ks] : bySlot) AppendDeletes(dels, ks);
    } else {
      AppendDeletes(dels, *keys);
    }
    if (dels.empty()) return {};
    std::vector<std::string> servers;
    auto r = c_->DoAll(dels, &servers);
    if (!r.ok()) return r.error();
    for (size_t i = 0; i < r->size(); ++i) {
      if (auto e = ReplyError((*r)[i], servers[i], dels[i])) return e;
    }
    return {};
  }

  base::Result<size_t> Size() override {
    auto keys = Keys();
    if (!keys.ok()) return keys.error();
    return keys->size();
  }

 private:
  static void AppendDeletes(std::vector<Args>& dels, const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); i += kDeleteBatch) {
      Args del{"DEL"};
      del.insert(del.end(), keys.begin() + static_cast<ptrdiff_t>(i),
                 keys.begin() + static_cast<ptrdiff_t>(std::min(keys.size(), i + kDeleteBatch)));
      dels.push_back(std::move(del));
    }
  }

  // The reply of `args`; an error reply as an error naming the server.
  base::Result<Reply> Call(const Args& args) {
    std::string server;
    auto r = c_->Do(args, &server);
    if (!r.ok()) return r.error();
    if (base::Error e = ReplyError(*r, server, args)) return e;
    return r;
  }

  // Every key under the prefix on every primary (glob characters in the prefix escaped), each
  // once: a key whose slot moves to a primary scanned later is seen on both, and SCAN itself
  // may return a key twice.
  base::Result<std::vector<std::string>> Keys() {
    std::string pattern;
    for (char ch : prefix_) {
      if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    pattern += '*';
    auto primaries = c_->Primaries();
    if (!primaries.ok()) return primaries.error();
    std::vector<std::string> out;
    for (const std::string& node : *primaries) {
      std::string cursor = "0";
      do {
        const Args scan{"SCAN", cursor, "MATCH", pattern, "COUNT", "500"};
        auto r = c_->DoOn(node, scan);
        if (!r.ok()) return r.error();
        if (auto e = ReplyError(*r, node, scan)) return e;
        if (r->elements.size() != 2 || !r->elements[1].IsList()) {
          return base::Errorf("redis %s: SCAN: unexpected reply", node);
        }
        cursor = r->elements[0].str;
        for (Reply& k : r->elements[1].elements) out.push_back(std::move(k.str));
      } while (cursor != "0");
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::shared_ptr<Client> c_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<cache::Adapter> NewCacheAdapter(std::shared_ptr<Client> client, std::string prefix) {
  return std::make_shared<RedisAdapter>(std::move(client), std::move(prefix));
}

}  // namespace redis
