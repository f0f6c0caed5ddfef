#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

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

timeval SocketTimeout(Duration d) {
  if (d.count() <= 0) return timeval{0, 0};
  const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

namespace {

// Connection attempts per call that needs a connection, and the pause between them.
constexpr int kConnectAttempts = 2;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

// The socket of `ctx` has been closed by the server or failed (a restart, an idle time-out)
// while no command was outstanding; a reply that nobody asked for counts as broken too.
bool Broken(redisContext* ctx) {
  pollfd p{ctx->fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return errno != EINTR;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (!(p.revents & POLLIN)) return false;
  char c;
  const ssize_t n = recv(ctx->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace

struct Client::Impl {
  Config cfg;  // holds the password: never shown
  std::string host;
  int port = 6379;
  std::mutex mu;
  redisContext* ctx = nullptr;
  ~Impl() { Drop(); }

  void Drop() {
    if (ctx) redisFree(ctx);  // a failed context cannot be reused
    ctx = nullptr;
  }

  // Sends `args` and reads the reply on the open connection. On an I/O failure the
  // connection is dropped and `cause` says why.
  std::optional<Reply> Exchange(const std::vector<std::string>& args, std::string& cause) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) {
      cause = ctx->errstr[0] ? ctx->errstr : "i/o error";
      Drop();
      return std::nullopt;
    }
    Reply out = Convert(r);
    freeReplyObject(r);
    return out;
  }

  // A step of the handshake: an I/O failure or an error reply is an error; `definite` tells
  // the two apart (an error reply, such as a wrong password, will not go away on a retry).
  base::Error Step(const std::vector<std::string>& args, std::string_view what, bool& definite) {
    std::string cause;
    std::optional<Reply> r = Exchange(args, cause);
    if (!r) return base::Errorf("redis %s: %s: %s", cfg.Address, what, cause);
    if (r->type == Reply::Type::kError) {
      definite = true;
      Drop();
      return base::Errorf("redis %s: %s: %s", cfg.Address, what, r->str);
    }
    return {};
  }

  // Dials, applies the time-outs, authenticates and selects the database.
  base::Error Dial(bool& definite) {
    const timeval dial = SocketTimeout(cfg.DialTimeout);
    ctx = cfg.DialTimeout.count() > 0 ? redisConnectWithTimeout(host.c_str(), port, dial)
                                      : redisConnect(host.c_str(), port);
    if (!ctx) return base::Errorf("redis %s: connect: out of memory", cfg.Address);
    if (ctx->err) {
      base::Error err = base::Errorf("redis %s: connect: %s", cfg.Address, ctx->errstr);
      Drop();
      return err;
    }
    if (cfg.ReadTimeout.count() > 0) {
      const timeval t = SocketTimeout(cfg.ReadTimeout);
      setsockopt(ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    if (cfg.WriteTimeout.count() > 0) {
      const timeval t = SocketTimeout(cfg.WriteTimeout);
      setsockopt(ctx->fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    if (!cfg.Pass.empty()) {
      const std::vector<std::string> auth =
          cfg.User.empty() ? std::vector<std::string>{"AUTH", cfg.Pass} : std::vector<std::string>{"AUTH", cfg.User, cfg.Pass};
      if (base::Error err = Step(auth, "auth", definite)) return err;
    }
    if (cfg.Db != 0) {
      if (base::Error err = Step({"SELECT", std::to_string(cfg.Db)}, "select db", definite)) return err;
    }
    return {};
  }

  // A usable connection: the open one unless the server has closed it, else a new one
  // (kConnectAttempts tries, each bounded by the configured time-outs).
  base::Error Connection() {
    if (ctx && Broken(ctx)) Drop();
    if (ctx) return {};
    base::Error err;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
      bool definite = false;
      err = Dial(definite);
      if (!err || definite) break;
    }
    return err;
  }

  // Requires mu held. A command is sent at most once: when the connection fails after it
  // was sent, the error says that its outcome is unknown, and the next call reconnects.
  base::Result<Reply> Command(const std::vector<std::string>& args) {
    if (base::Error err = Connection()) return err;
    std::string cause;
    std::optional<Reply> r = Exchange(args, cause);
    if (r) return *std::move(r);
    return base::Errorf("redis %s: %s: connection lost, so whether the command took effect is unknown "
                        "(the next call reconnects): %s",
                        cfg.Address, args.empty() ? std::string("?") : args[0], cause);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::Address() const { return impl_->cfg.Address; }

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
  for (const auto& [name, d] : {std::pair<const char*, Duration>{"dialTimeout", cfg.DialTimeout},
                                {"readTimeout", cfg.ReadTimeout},
                                {"writeTimeout", cfg.WriteTimeout}}) {
    if (d.count() < 0) return base::Errorf("redis %s: %s must not be negative (0 means none)", addr, name);
  }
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
  impl->cfg = cfg;
  impl->host = host;
  impl->port = port;
  if (base::Error err = impl->Connection()) return err;
  bool definite = false;
  if (base::Error err = impl->Step({"PING"}, "ping", definite)) return err;
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

}  // namespace redis
