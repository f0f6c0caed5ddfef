#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>

#include "platform/base/duration.h"
#include "platform/base/format.h"

namespace redis {

namespace {

bool ToInt(const conf::Value& v, int64_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      size_t used = 0;
      const long long n = std::stoll(s, &used);
      if (used != s.size()) return false;
      out = n;
      return true;
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool ToDuration(const conf::Value& v, Duration& out) {
  int64_t n = 0;
  if (ToInt(v, n)) {
    out = Duration(n);
    return true;
  }
  if (!v.is_string()) return false;
  auto d = base::ParseDuration(v.get_ref<const std::string&>());
  if (!d.ok()) return false;
  out = *d;
  return true;
}

bool ToFlag(const conf::Value& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  if (v.is_number() || v.is_string()) {
    out = conf::ToBool(v);
    return true;
  }
  return false;
}

bool ToText(const conf::Value& v, std::string& out) {
  if (v.is_object() || v.is_array()) return false;
  out = conf::ToText(v);
  return true;
}

timeval ToTimeval(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Reply Convert(const redisReply* r) {
  Reply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

void MapNode(const conf::Value& node, Config& cfg) {
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& k = it.key();
    const conf::Value& v = it.value();
    auto is = [&](std::string_view name) { return conf::LooseNameEquals(k, name); };
    if (is("address")) ToText(v, cfg.Address);
    else if (is("db")) ToInt(v, cfg.Db);
    else if (is("user")) ToText(v, cfg.User);
    else if (is("pass")) ToText(v, cfg.Pass);
    else if (is("sentinel_user")) ToText(v, cfg.SentinelUser);
    else if (is("sentinel_pass")) ToText(v, cfg.SentinelPass);
    else if (is("minIdle")) ToInt(v, cfg.MinIdle);
    else if (is("maxIdle")) ToInt(v, cfg.MaxIdle);
    else if (is("maxActive")) ToInt(v, cfg.MaxActive);
    else if (is("maxConnLifetime")) ToDuration(v, cfg.MaxConnLifetime);
    else if (is("idleTimeout")) ToDuration(v, cfg.IdleTimeout);
    else if (is("waitTimeout")) ToDuration(v, cfg.WaitTimeout);
    else if (is("dialTimeout")) ToDuration(v, cfg.DialTimeout);
    else if (is("readTimeout")) ToDuration(v, cfg.ReadTimeout);
    else if (is("writeTimeout")) ToDuration(v, cfg.WriteTimeout);
    else if (is("masterName")) ToText(v, cfg.MasterName);
    else if (is("tls")) ToFlag(v, cfg.TLS);
    else if (is("tlsSkipVerify")) ToFlag(v, cfg.TLSSkipVerify);
    else if (is("slaveOnly")) ToFlag(v, cfg.SlaveOnly);
    else if (is("cluster")) ToFlag(v, cfg.Cluster);
    else if (is("protocol")) ToInt(v, cfg.Protocol);
  }
}

struct Client::Impl {
  std::string address;
  std::mutex mu;
  redisContext* ctx = nullptr;
  ~Impl() {
    if (ctx) redisFree(ctx);
  }

  // Requires mu held.
  base::Result<Reply> Command(const std::vector<std::string>& args) {
    if (!ctx) return base::Errorf("redis %s: connection closed", address);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) {
      base::Error err = base::Errorf("redis %s: %s", address, ctx->errstr[0] ? ctx->errstr : "i/o error");
      redisFree(ctx);  // a failed context cannot be reused
      ctx = nullptr;
      return err;
    }
    Reply out = Convert(r);
    freeReplyObject(r);
    return out;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::Address() const { return impl_->address; }

base::Result<Reply> Client::Do(const std::vector<std::string>& args) {
  std::lock_guard lock(impl_->mu);
  return impl_->Command(args);
}

base::Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  const std::string& addr = cfg.Address;
  if (cfg.TLS || cfg.TLSSkipVerify) return base::Errorf("redis %s: TLS is not supported by this build", addr);
  if (!cfg.MasterName.empty()) return base::Errorf("redis %s: sentinel (masterName) is not supported by this build", addr);
  if (cfg.Cluster) return base::Errorf("redis %s: cluster mode is not supported by this build", addr);
  if (cfg.SlaveOnly) return base::Errorf("redis %s: slaveOnly is not supported by this build", addr);
  if (addr.find(',') != std::string::npos) return base::Errorf("redis %s: several addresses need cluster mode, which this build does not support", addr);
  const size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  int port = 6379;
  if (colon != std::string::npos) {
    try {
      size_t used = 0;
      port = std::stoi(addr.substr(colon + 1), &used);
      if (used != addr.size() - colon - 1 || port <= 0 || port > 65535) throw 0;
    } catch (...) {
      return base::Errorf("redis %s: invalid address", addr);
    }
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";

  auto impl = std::make_unique<Impl>();
  impl->address = addr;
  const timeval dial = ToTimeval(cfg.DialTimeout);
  impl->ctx = cfg.DialTimeout.count() > 0 ? redisConnectWithTimeout(host.c_str(), port, dial)
                                          : redisConnect(host.c_str(), port);
  if (!impl->ctx) return base::Errorf("redis %s: connect: out of memory", addr);
  if (impl->ctx->err) return base::Errorf("redis %s: connect: %s", addr, impl->ctx->errstr);
  if (cfg.ReadTimeout.count() > 0) {
    const timeval t = ToTimeval(cfg.ReadTimeout);
    setsockopt(impl->ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  if (cfg.WriteTimeout.count() > 0) {
    const timeval t = ToTimeval(cfg.WriteTimeout);
    setsockopt(impl->ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  auto step = [&](const std::vector<std::string>& args, std::string_view what) -> base::Error {
    auto r = impl->Command(args);
    if (!r.ok()) return base::Errorf("redis %s: %s: %w", addr, what, r.error());
    if (r->type == Reply::Type::kError) return base::Errorf("redis %s: %s: %s", addr, what, r->str);
    return {};
  };
  base::Error err;
  if (!cfg.Pass.empty()) {
    err = cfg.User.empty() ? step({"AUTH", cfg.Pass}, "auth") : step({"AUTH", cfg.User, cfg.Pass}, "auth");
    if (err) return err;
  }
  if (cfg.Db != 0 && (err = step({"SELECT", std::to_string(cfg.Db)}, "select db"))) return err;
  if ((err = step({"PING"}, "ping"))) return err;
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

}  // namespace redis
