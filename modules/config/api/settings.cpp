/*
 * Describes the server's own settings in one table and uses it for reading, for the help text and
 * for spotting unknown keys. ReadServerSettings starts from the defaults in ServerSettings, and
 * Apply converts and checks each value found before storing it through the entry's member pointer.
 * After that come the rule that spans two settings and the search for unknown keys. The first bad
 * value ends the reading with an error, so warnings appear only when all values were accepted.
 */
#include "modules/config/api/settings.h"

#include <charconv>
#include <variant>

#include "common/kwil/kwilconfig/kwilconfig.h"
#include "platform/base/closest_name.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/config/config.h"

namespace configapi {
namespace {

using S = ServerSettings;
using Target = std::variant<std::string S::*, size_t S::*, milliseconds S::*, bool S::*>;

// The type of the member pointer selects how a value is parsed, checked and printed. `min` and
// `max` are inclusive, and are ignored for texts and switches. A new member type needs a branch in
// Apply, whose chain would otherwise report success without storing anything.
struct Setting {
  std::string_view key;
  Target target;
  int64_t min = 0, max = 0;  // counts; durations in milliseconds
  std::string_view help;
};

constexpr int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute;

// Built on the first call and kept for the life of the process, so callers may hold views of the
// keys.
const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"server.tls.certFile", &S::tlsCertFile, 0, 0, "TLS certificate (PEM, chain after it); with keyFile: HTTPS only"},
      {"server.tls.keyFile", &S::tlsKeyFile, 0, 0, "TLS private key (PEM)"},
      {"server.ioThreads", &S::ioThreads, 1, 64, "threads serving connections"},
      {"server.pool.threads", &S::poolThreads, 1, 256, "threads for blocking work (database calls of requests)"},
      {"server.pool.queue", &S::poolQueue, 1, 100000, "blocking requests waiting for a thread; more are answered 503"},
      {"server.limits.maxConnections", &S::maxConnections, 1, 1000000, "open connections; more are refused"},
      {"server.limits.maxHeaderBytes", &S::maxHeaderBytes, 1024, 1 << 20, "request line and headers (431 beyond)"},
      {"server.limits.maxBodyBytes", &S::maxBodyBytes, 1, 64 << 20, "request body of routes without a limit of their own (413 beyond)"},
      {"server.limits.idleTimeout", &S::idleTimeout, kSecond, kHour, "a keep-alive connection idle this long is closed"},
      {"server.limits.requestTimeout", &S::requestTimeout, kSecond, kHour, "time to send a whole request (408 beyond)"},
      {"server.limits.writeTimeout", &S::writeTimeout, kSecond, kHour, "time for each write to a client that does not read"},
      {"server.snapshot.recheck", &S::recheck, kSecond, kHour, "how often the release number is read in case a notification was missed"},
      {"server.watch.hold", &S::watchHold, kSecond, 10 * kMinute, "how long a long-poll is held before 204"},
      {"server.watch.heartbeat", &S::heartbeat, kSecond, 10 * kMinute, "a comment on idle event streams this often"},
      {"server.watch.maxWatchers", &S::maxWatchers, 1, 1000000, "long-polls and event streams held at once; more are answered 503"},
      {"server.tokens.refresh", &S::tokenRefresh, 100, 5 * kSecond, "how often tokens are read again: a revoked token stops working within it"},
      {"server.shutdownGrace", &S::shutdownGrace, 0, 10 * kMinute, "on SIGTERM, how long requests under way may take to finish"},
      {"server.accessLog", &S::accessLog, 0, 0, "one log line per request"},
  };
  return table;
}

// Reads the default from a default-constructed ServerSettings, so the help follows the member
// initialisers: maxHeaderBytes, 16 * 1024, prints as 16384. Defaults never pass through Apply, so
// a changed one must be kept within its bounds by hand.
std::string DefaultText(const Setting& s) {
  static const S defaults;
  return std::visit(
      [](auto member) -> std::string {
        const auto& v = defaults.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, milliseconds>) {
          return base::FormatDuration(v);
        } else {
          return std::to_string(v);
        }
      },
      s.target);
}

base::Error OutOfBounds(const Setting& s, const std::string& text, const std::string& bounds) {
  return base::Errorf("setting %s: %q is not %s", std::string(s.key), text, bounds);
}

// Converts `v` into the setting's member of `out`.
base::Error Apply(const Setting& s, const conf::Value& v, S& out) {
  const std::string text = conf::ToText(v);
  if (auto p = std::get_if<std::string S::*>(&s.target)) {
    out.**p = text;
  } else if (auto p = std::get_if<bool S::*>(&s.target)) {
    out.**p = conf::ToBool(v);
  } else if (auto p = std::get_if<size_t S::*>(&s.target)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    const std::string bounds = base::Sprintf("a whole number from %d to %d", s.min, s.max);
    // The end check refuses trailing text: "8x" parses as 8 but stops at the x. Empty and
    // overflowing texts set `ec`. The range is tested while `n` is still signed, so -1 is refused
    // here instead of becoming a huge size_t.
    if (ec != std::errc() || end != text.data() + text.size() || n < s.min || n > s.max) return OutOfBounds(s, text, bounds);
    out.**p = static_cast<size_t>(n);
  } else if (auto p = std::get_if<milliseconds S::*>(&s.target)) {
    const std::string bounds = "a duration from " + base::FormatDuration(milliseconds(s.min)) + " to " +
                               base::FormatDuration(milliseconds(s.max)) + " (such as 30s or 500ms)";
    // A bare number is refused before parsing, so that the message can say a unit is missing: 30
    // could mean seconds or milliseconds.
    if (v.is_number()) return OutOfBounds(s, text, bounds + ": a duration needs a unit");
    auto d = base::ParseDuration(text);
    if (!d.ok()) return base::Errorf("setting %s: %w", std::string(s.key), d.error());
    const auto ms = std::chrono::duration_cast<milliseconds>(*d);
    // Bounds are compared in whole milliseconds. For server.tokens.refresh they are 100 and 5000,
    // so "6s" becomes 6000 and is refused.
    if (ms.count() < s.min || ms.count() > s.max) return OutOfBounds(s, text, bounds);
    out.**p = ms;
  }
  return {};
}

// The dotted keys of the leaves under `node`.
void Leaves(const conf::Value& node, const std::string& prefix, std::vector<std::string>& out) {
  // Anything that is not an object counts as a leaf, arrays included, and an empty object yields
  // no key. With prefix "server", {"tls": {"certFile": "x"}} gives "server.tls.certFile".
  if (!node.is_object()) {
    out.push_back(prefix);
    return;
  }
  for (auto it = node.begin(); it != node.end(); ++it) Leaves(it.value(), prefix + "." + it.key(), out);
}

}  // namespace

std::vector<SettingInfo> SettingsTable() {
  // These two are written by hand because ReadServerSettings gets their values as arguments and
  // Table() does not list them. The address default shown here has to match the one in
  // ServerSettings.
  std::vector<SettingInfo> out = {{"server.address", "8080", "where to listen: PORT, :PORT, HOST:PORT, [IPv6]:PORT"},
                                  {"server.name", "", "this server's name, shown by /healthz and in the log"}};
  for (const Setting& s : Table()) out.push_back({std::string(s.key), DefaultText(s), std::string(s.help)});
  return out;
}

base::Result<ServerSettings> ReadServerSettings(std::string address, std::string name,
                                                const std::function<void(const std::string&)>& warn) {
  S out;
  out.address = std::move(address);
  out.name = std::move(name);
  for (const Setting& s : Table()) {
    const conf::Value v = kwilconfig::GetCfgWithDefault(nullptr, s.key, conf::Value());
    // Null means no value was given, and the field keeps its default.
    if (v.is_null()) continue;
    if (base::Error err = Apply(s, v, out)) return err;
  }
  // True when exactly one of the two is empty. It has to wait until the loop is done, since either
  // key may be the one that was set.
  if (out.tlsCertFile.empty() != out.tlsKeyFile.empty()) {
    return base::Error::New("settings server.tls.certFile and server.tls.keyFile go together: give both or neither");
  }
  auto node = conf::FileValue("server");
  // The search is optional: without a `warn` function, or when "server" cannot be read or is not
  // an object, it is skipped and the settings are still returned.
  if (warn && node.ok() && *node != nullptr && (*node)->is_object()) {
    // The two framework keys are added by hand, or they would be reported as unknown.
    std::vector<std::string_view> known = {"server.address", "server.name"};
    for (const Setting& s : Table()) known.push_back(s.key);
    std::vector<std::string> leaves;
    Leaves(**node, "server", leaves);
    for (const std::string& key : leaves) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      std::string line = "unknown setting " + key + " is ignored";
      // The suggestion is added only when ClosestName finds a key near enough; otherwise the line
      // just names the unknown key.
      if (auto close = base::ClosestName(key, known)) line += " (did you mean " + *close + "?)";
      warn(line);
    }
  }
  return out;
}

}  // namespace configapi
