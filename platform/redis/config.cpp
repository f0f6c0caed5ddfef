/*
 * Turns a settings node and environment variables into a Config and checks the result. One table,
 * built by Keys(), ties each key name to a converter, a Config field and a reset. MapNode walks
 * the node and looks each name up in that table, while ApplyEnvironment walks the table and looks
 * up a variable for each key. Both overwrite fields in place, so the one called last wins. Failed
 * conversions leave the field alone and become warnings, whereas Validate, meant for the finished
 * Config, changes nothing and stops at the first error.
 */
#include "platform/redis/config.h"

#include <cstdlib>
#include <functional>

#include "platform/base/closest_name.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"

namespace redis {

namespace {

bool ToInt(const conf::Value& v, int64_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
    // refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      size_t used = 0;
      const long long n = std::stoll(s, &used);
      // stoll stops at the first character it cannot use: "10x" gives used 2 against size 3 and is
      // refused. Empty, non-numeric and out-of-range text throws, which counts as a refusal too.
      if (used != s.size()) return false;
      out = n;
      return true;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// Integers are tried first, so 5 and "5" both mean five nanoseconds. "300ms" fails ToInt because
// text is left after the digits, and goes on to ParseDuration.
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

// Refuses only values that are neither boolean, number nor string. What a number or a text means
// is left to conf::ToBool.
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

// One key of the node: its name, what kind of value it takes, where it goes, and how it
// goes back to its default.
struct Key {
  std::string_view name;
  std::string_view kind;  // for the warning: "not a duration"
  std::function<bool(const conf::Value&, Config&)> set;
  std::function<void(Config&)> reset;
};

template <class T>
Key MakeKey(std::string_view name, std::string_view kind, T Config::*field, bool (*convert)(const conf::Value&, T&)) {
  // The lambdas capture the member pointer, not a Config, so one table serves every instance. The
  // reset copies from a fresh Config{}, which keeps the defaults in the struct's initialisers
  // alone.
  return Key{name, kind, [field, convert](const conf::Value& v, Config& c) { return convert(v, c.*field); },
             [field](Config& c) { c.*field = Config{}.*field; }};
}

const std::vector<Key>& Keys() {
  // Built on first use and never changed afterwards, so MapNode may hold a pointer to an entry and
  // KnownKeys may keep views of the names.
  static const std::vector<Key> keys{
      MakeKey("address", "text", &Config::Address, ToText),
      MakeKey("db", "integer", &Config::Db, ToInt),
      MakeKey("user", "text", &Config::User, ToText),
      MakeKey("pass", "text", &Config::Pass, ToText),
      MakeKey("sentinel_user", "text", &Config::SentinelUser, ToText),
      MakeKey("sentinel_pass", "text", &Config::SentinelPass, ToText),
      MakeKey("minIdle", "integer", &Config::MinIdle, ToInt),
      MakeKey("maxIdle", "integer", &Config::MaxIdle, ToInt),
      MakeKey("maxActive", "integer", &Config::MaxActive, ToInt),
      MakeKey("maxConnLifetime", "duration", &Config::MaxConnLifetime, ToDuration),
      MakeKey("idleTimeout", "duration", &Config::IdleTimeout, ToDuration),
      MakeKey("waitTimeout", "duration", &Config::WaitTimeout, ToDuration),
      MakeKey("dialTimeout", "duration", &Config::DialTimeout, ToDuration),
      MakeKey("readTimeout", "duration", &Config::ReadTimeout, ToDuration),
      MakeKey("writeTimeout", "duration", &Config::WriteTimeout, ToDuration),
      MakeKey("masterName", "text", &Config::MasterName, ToText),
      MakeKey("tls", "flag", &Config::TLS, ToFlag),
      MakeKey("tlsSkipVerify", "flag", &Config::TLSSkipVerify, ToFlag),
      MakeKey("slaveOnly", "flag", &Config::SlaveOnly, ToFlag),
      MakeKey("cluster", "flag", &Config::Cluster, ToFlag),
      MakeKey("protocol", "integer", &Config::Protocol, ToInt),
  };
  return keys;
}

// "not a duration", "not an integer".
std::string NotA(const Key& key) { return base::Sprintf("not a%s %s, ignored", key.kind == "integer" ? "n" : "", key.kind); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text of an address for a message: without any user:password@ part.
std::string Shown(std::string_view text) {
  // The last '@' is the one that counts, because a password may contain one: "user:p@ss@host:1" is
  // shown as "host:1".
  const size_t at = text.rfind('@');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

}  // namespace

const std::vector<std::string_view>& KnownKeys() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Key& k : Keys()) out.push_back(k.name);
    return out;
  }();
  return names;
}

std::vector<std::string> MapNode(const conf::Value& node, Config& cfg, std::string_view path) {
  std::vector<std::string> warnings;
  if (!node.is_object()) return warnings;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& name = it.key();
    const Key* key = nullptr;
    for (const Key& k : Keys()) {
      // Two spellings of one setting, such as max_idle and maxIdle, match the same entry. Both are
      // applied, so the one visited last wins.
      if (conf::LooseNameEquals(name, k.name)) {
        key = &k;
        break;
      }
    }
    if (key == nullptr) {
      std::string w = base::Sprintf("%s: unknown key %q ignored", path, name);
      if (auto near = base::ClosestName(name, KnownKeys())) w += " (did you mean " + *near + "?)";
      warnings.push_back(std::move(w));
      continue;
    }
    if (!key->set(it.value(), cfg)) {
      warnings.push_back(base::Sprintf("%s.%s: %s", path, name, NotA(*key)));
    }
  }
  return warnings;
}

std::vector<std::string> ApplyEnvironment(Config& cfg, std::string_view path) {
  std::vector<std::string> warnings;
  for (const Key& k : Keys()) {
    const std::string var = conf::EnvName(std::string(path) + "." + std::string(k.name));
    const char* value = std::getenv(var.c_str());
    if (value == nullptr) continue;
    // Empty text is handled before conversion: ToInt would refuse it, and the value already in cfg
    // would stay instead of the default.
    if (*value == '\0') {
      k.reset(cfg);
    } else if (!k.set(conf::Value(value), cfg)) {
      warnings.push_back(var + ": " + NotA(k));
    }
  }
  return warnings;
}

Mode ModeOf(const Config& cfg) {
  // Tested before the address list, since several addresses are normal for sentinels: "a:1,b:2" is
  // kSentinel with a masterName and kCluster without one.
  if (!cfg.MasterName.empty()) return Mode::kSentinel;
  if (cfg.Cluster || cfg.Address.find(',') != std::string::npos) return Mode::kCluster;
  return Mode::kSingle;
}

std::string Endpoint::Text() const {
  // The host is stored without brackets, so a colon in it marks an IPv6 address that needs them
  // back: "::1" gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  const std::string_view t = Trim(text);
  auto invalid = [&](std::string_view why) {
    return base::Errorf("invalid address %q: %s", Shown(t), why);
  };
  if (t.empty()) return invalid("empty");
  if (t.find('@') != std::string_view::npos || t.find('/') != std::string_view::npos) {
    return invalid("give host:port only (credentials go in user and pass)");
  }
  Endpoint ep;
  std::string_view port;
  bool hasPort = false;
  if (t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [");
    ep.host = std::string(t.substr(1, close - 1));
    const std::string_view rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("expected :port after ]");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = t.rfind(':');
    // More than one colon without brackets is ambiguous, as the last group of "::1" could be read
    // as a port.
    if (colon != std::string_view::npos && t.find(':') != colon) return invalid("an IPv6 address needs [brackets]");
    ep.host = std::string(t.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = t.substr(colon + 1);
      hasPort = true;
    }
  }
  // Reached by ":7000" and "[]" as well as ":" forms in general, since only wholly blank text was
  // refused above.
  if (ep.host.empty()) ep.host = "127.0.0.1";
  for (char c : ep.host) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // refused along with spaces and control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '[' || c == ']') return invalid("bad host");
  }
  if (hasPort) {
    int n = 0;
    for (char c : port) {
      // Testing n before it grows keeps the int from overflowing: it is at most 65535 here, so the
      // next value is at most 655359. A result such as 65536 is caught after the loop.
      if (c < '0' || c > '9' || n > 65535) return invalid("port must be 1 to 65535");
      n = n * 10 + (c - '0');
    }
    // An empty port means the text ended in a colon, as in "host:", which is an error and not a
    // request for the default.
    if (port.empty() || n < 1 || n > 65535) return invalid("port must be 1 to 65535");
    ep.port = n;
  }
  return ep;
}

base::Result<std::vector<Endpoint>> ParseAddresses(std::string_view text) {
  std::vector<Endpoint> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // A trailing comma leaves start at the end of the text, so "a:1," yields an empty second
    // entry, which ParseEndpoint refuses.
    auto ep = ParseEndpoint(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!ep.ok()) return ep.error();
    out.push_back(*ep);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Error Validate(const Config& cfg) {
  auto addrs = ParseAddresses(cfg.Address);
  if (!addrs.ok()) return base::Errorf("address: %w", addrs.error());
  const Mode mode = ModeOf(cfg);
  for (const auto& [name, n] : {std::pair<const char*, int64_t>{"db", cfg.Db},
                                {"minIdle", cfg.MinIdle},
                                {"maxIdle", cfg.MaxIdle},
                                {"maxActive", cfg.MaxActive}}) {
    if (n < 0) return base::Errorf("%s must not be negative", name);
  }
  for (const auto& [name, d] : {std::pair<const char*, Duration>{"maxConnLifetime", cfg.MaxConnLifetime},
                                {"idleTimeout", cfg.IdleTimeout},
                                {"waitTimeout", cfg.WaitTimeout},
                                {"dialTimeout", cfg.DialTimeout},
                                {"readTimeout", cfg.ReadTimeout},
                                {"writeTimeout", cfg.WriteTimeout}}) {
    if (d.count() < 0) return base::Errorf("%s must not be negative (0 means none)", name);
  }
  // A maxActive of 0 means no limit, so there is nothing to compare with: minIdle 5 passes with
  // maxActive 0 and fails with 3.
  if (cfg.MaxActive > 0 && cfg.MinIdle > cfg.MaxActive) {
    return base::Errorf("minIdle (%d) must not exceed maxActive (%d)", cfg.MinIdle, cfg.MaxActive);
  }
  // 0 is let through because it is the field's default and stands for "not set".
  if (cfg.Protocol != 0 && cfg.Protocol != 2 && cfg.Protocol != 3) {
    return base::Errorf("protocol must be 2 or 3, not %d", cfg.Protocol);
  }
  if (cfg.TLSSkipVerify && !cfg.TLS) return base::Error::New("tlsSkipVerify needs tls: true");
  if (!cfg.MasterName.empty() && cfg.Cluster) return base::Error::New("masterName (Sentinel) and cluster exclude each other");
  // Uses the derived mode, not cfg.Cluster, so two addresses without a masterName also rule out a
  // non-zero db.
  if (mode == Mode::kCluster && cfg.Db != 0) return base::Errorf("db must be 0 in Cluster mode, not %d", cfg.Db);
  if (mode == Mode::kSingle && cfg.SlaveOnly) {
    return base::Error::New("slaveOnly needs Sentinel (masterName) or Cluster mode to find replicas");
  }
  return {};
}

}  // namespace redis
