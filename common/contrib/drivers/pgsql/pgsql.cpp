#include "common/contrib/drivers/pgsql/pgsql.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/database/database.h"
#include "platform/database/query.h"
#include "platform/orm/sql_log.h"

namespace pgsql {
namespace {

using Pair = std::pair<std::string, std::string>;

// A link in the framework's link form was already spread into the node's fields.
bool isLinkBranch(const kwildb::DatabaseNode& node) {
  return !node.Link.empty() && !database::MatchLink(node.Link, node.Type);
}

std::string linkConnString(const kwildb::DatabaseNode& node) {
  if (node.Name.empty()) return node.Link;
  static const RE2 kDbname(R"(dbname=([\w\.\-]+)+)");
  std::string out = node.Link;
  std::string replacement = "dbname=" + node.Name;
  // Backslashes in the name must stay literal in the rewrite text.
  std::string rewrite;
  for (char c : replacement) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  RE2::GlobalReplace(&out, kDbname, rewrite);
  return out;
}

// The pairs of the field branch, in order.
base::Result<std::vector<Pair>> fieldPairs(const kwildb::DatabaseNode& node) {
  // A field left empty has no pair, so that the client's own defaults and environment apply
  // (PGUSER, PGPASSWORD and the password file, PGHOST, PGPORT, PGDATABASE), which an empty
  // "key=" would shut out.
  std::vector<Pair> pairs;
  for (const auto& [key, value] : {Pair{"user", node.User}, Pair{"password", node.Pass}, Pair{"host", node.Host},
                                   Pair{"port", node.Port}, Pair{"dbname", node.Name}}) {
    if (!value.empty()) pairs.emplace_back(key, value);
  }
  pairs.emplace_back("sslmode", DefaultSSLMode());
  if (!node.Timezone.empty()) pairs.emplace_back("timezone", node.Timezone);
  if (!node.Extra.empty()) {
    auto extra = database::ParseQuery(node.Extra);
    if (!extra.ok()) return extra.error();
    // A link's query string has already set the node fields its keys name (weight, role,
    // name, pass, timezone, ...): those are settings of the node, not run-time parameters
    // for the server, where "role" would even switch the session's role.
    const bool fromLink = !node.Link.empty();
    for (auto& [key, value] : *extra) {
      if (fromLink && database::NamesNodeField(key)) continue;
      pairs.emplace_back(key, value);
    }
  }
  return pairs;
}

// libpq's quoted form where the plain one would not read back unchanged.
std::string quoteValue(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
  }
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string render(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ' ';
    out += key + "=" + quoteValue(value);
  }
  return out;
}

const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string>* keywords = [] {
    auto* set = new std::set<std::string>;
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) set->insert(o->keyword);
      PQconninfoFree(opts);
    }
    return set;
  }();
  return *keywords;
}

// "-c key=value" as the server's options parser reads it back.
std::string runtimeOption(const std::string& key, const std::string& value) {
  std::string out = "-c ";
  for (char c : key + "=" + value) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<Pair> forLibpq(const std::vector<Pair>& pairs) {
  std::vector<Pair> out;
  std::string options;
  bool hasTimeout = false;
  for (const auto& [key, value] : pairs) {
    if (key == "options") {
      options += (options.empty() ? "" : " ") + value;
    } else if (libpqKeywords().count(key) != 0) {
      hasTimeout = hasTimeout || key == "connect_timeout";
      out.emplace_back(key, value);
    } else {
      options += (options.empty() ? "" : " ") + runtimeOption(key, value);
    }
  }
  if (!options.empty()) out.emplace_back("options", options);
  if (!hasTimeout) out.emplace_back("connect_timeout", "10");  // fail fast on a silent host
  return out;
}

// What libpq says of a connection string it cannot parse quotes the offending text, which may
// be a piece of the password (a broken percent escape in a URL, a blank in an unquoted
// value). Its message is therefore never passed on: it is replaced by one of our own words.
std::string describeParseFailure(std::string_view libpqMessage) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"missing \"=\" after", "a word without \"=\" (a value holding blanks must be quoted)"},
      {"unterminated quoted string", "a quoted value without its closing quote"},
      {"invalid connection option", "an unknown connection option"},
      {"percent-encoded", "an invalid percent escape in the URL"},
      {"IPv6 host address", "a malformed IPv6 host address in the URL"},
      {"unexpected character", "an unexpected character in the URL"},
      {"key/value separator", "a malformed query parameter in the URL"},
      {"URI query parameter", "an unknown query parameter in the URL"},
      {"URI", "a malformed URL"},
  };
  for (const auto& [needle, words] : kKnown) {
    if (libpqMessage.find(needle) != std::string_view::npos) return std::string(words);
  }
  return "a form the PostgreSQL client cannot read";
}

// Parses `conninfo` as libpq will, without connecting. On success adds the password it holds
// (a link may carry one) to `secrets`; on failure returns an error that quotes none of it.
base::Error checkConnString(const std::string& conninfo, std::vector<std::string>& secrets) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    const std::string what = describeParseFailure(message != nullptr ? message : "");
    PQfreemem(message);
    return base::Error::New("failed to connect to database: invalid connection string: " + what);
  }
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && *o->val != '\0' && std::string_view(o->keyword) == "password") secrets.emplace_back(o->val);
  }
  PQconninfoFree(options);
  return {};
}

// libpq reads a connection string only up to its first NUL byte and would quietly drop what
// follows (the port, the database name, sslmode, the time-out): such a string is refused.
// `what` names the piece that holds the byte; the text never quotes a value.
base::Error refuseNul(std::string_view what) {
  return base::Errorf("failed to connect to database: invalid connection string: %s holds a NUL byte", what);
}

base::Result<std::string> checkedLink(const kwildb::DatabaseNode& node) {
  std::string out = linkConnString(node);
  if (out.find('\0') != std::string::npos) return refuseNul(node.Link.find('\0') != std::string::npos ? "the link" : "the database name");
  return out;
}

// The setting is named when its key is one of the node's fields; any other key is the user's
// text (a link's query string may even hold the password), so it is not quoted.
base::Error checkPairs(const std::vector<Pair>& pairs) {
  static const std::set<std::string> kFields = {"user", "password", "host", "port", "dbname", "timezone"};
  for (const auto& [key, value] : pairs) {
    if (key.find('\0') == std::string::npos && value.find('\0') == std::string::npos) continue;
    return refuseNul(kFields.count(key) != 0 ? base::Sprintf("the value of %q", key) : "a pair of extra");
  }
  return {};
}

// One warning per server address, for the life of the process, when a connection over the
// network runs without TLS. The client library knows both facts from the connection itself:
// whether it uses TLS, and the address it reached (none over a Unix socket, which never leaves
// the machine).
void warnWithoutTLS(orm::DB& db) {
  static std::mutex mu;
  static std::set<std::string>* warned = new std::set<std::string>;  // lives as long as the process
  const orm::DB::Transport reached = db.Reached();
  if (reached.tls || reached.address.empty() || IsLoopbackAddress(reached.address)) return;
  std::lock_guard lock(mu);
  if (!warned->insert(reached.address).second) return;
  orm::LogWarning(base::Sprintf("the connection to the database server at %s is not encrypted (no TLS): set sslmode "
                                "in the node's extra, or PGSSLMODE, to require it",
                                reached.address));
}

DriverPgsql& instance() {
  static DriverPgsql* d = new DriverPgsql;  // lives as long as the process
  return *d;
}

}  // namespace

std::string DefaultSSLMode() {
  const char* mode = std::getenv("PGSSLMODE");
  return mode != nullptr && *mode != '\0' ? mode : "disable";
}

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6; anything that does not read as an
// address is not.
bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}


base::Result<std::string> ConnString(const kwildb::DatabaseNode& node) {
  if (isLinkBranch(node)) return checkedLink(node);
  auto pairs = fieldPairs(node);
  if (!pairs.ok()) return pairs.error();
  if (base::Error err = checkPairs(*pairs)) return err;
  return render(*pairs);
}

base::Result<std::string> LibpqConnString(const kwildb::DatabaseNode& node) {
  if (isLinkBranch(node)) return checkedLink(node);
  auto pairs = fieldPairs(node);
  if (!pairs.ok()) return pairs.error();
  if (base::Error err = checkPairs(*pairs)) return err;
  return render(forLibpq(*pairs));
}

base::Result<std::shared_ptr<orm::DB>> DriverPgsql::GetConn(const kwildb::DatabaseNode& node) {
  auto conninfo = LibpqConnString(node);
  if (!conninfo.ok()) return conninfo.error();
  std::vector<std::string> secrets = {node.Pass};
  if (const char* fromEnv = std::getenv("PGPASSWORD")) secrets.emplace_back(fromEnv);
  if (base::Error err = checkConnString(*conninfo, secrets)) return err;
  auto db = orm::DB::Open(*conninfo, std::move(secrets));
  if (db.ok()) warnWithoutTLS(**db);
  return db;
}

void Init() {
  for (const char* name : kDriverNames) kwildb::Register(name, &instance());
}

}  // namespace pgsql
