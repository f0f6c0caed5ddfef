#include "common/contrib/drivers/pgsql/pgsql.h"

#include <libpq-fe.h>
#include <re2/re2.h>

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "platform/database/database.h"
#include "platform/database/query.h"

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
  std::vector<Pair> pairs = {{"user", node.User}, {"password", node.Pass}, {"host", node.Host},
                             {"port", node.Port}};
  if (!node.Name.empty()) pairs.emplace_back("dbname", node.Name);
  pairs.emplace_back("sslmode", "disable");
  if (!node.Timezone.empty()) pairs.emplace_back("timezone", node.Timezone);
  if (!node.Extra.empty()) {
    auto extra = database::ParseQuery(node.Extra);
    if (!extra.ok()) return extra.error();
    for (auto& [key, value] : *extra) pairs.emplace_back(key, value);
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

DriverPgsql& instance() {
  static DriverPgsql* d = new DriverPgsql;  // lives as long as the process
  return *d;
}

}  // namespace

base::Result<std::string> ConnString(const kwildb::DatabaseNode& node) {
  if (isLinkBranch(node)) return linkConnString(node);
  auto pairs = fieldPairs(node);
  if (!pairs.ok()) return pairs.error();
  return render(*pairs);
}

base::Result<std::string> LibpqConnString(const kwildb::DatabaseNode& node) {
  if (isLinkBranch(node)) return linkConnString(node);
  auto pairs = fieldPairs(node);
  if (!pairs.ok()) return pairs.error();
  return render(forLibpq(*pairs));
}

base::Result<std::shared_ptr<orm::DB>> DriverPgsql::GetConn(const kwildb::DatabaseNode& node) {
  auto conninfo = LibpqConnString(node);
  if (!conninfo.ok()) return conninfo.error();
  return orm::DB::Open(*conninfo, {node.Pass});
}

void Init() {
  for (const char* name : kDriverNames) kwildb::Register(name, &instance());
}

}  // namespace pgsql
