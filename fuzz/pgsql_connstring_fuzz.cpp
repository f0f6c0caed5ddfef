// The PostgreSQL driver's connection-string builder over hostile node settings. The input's
// lines are the node's host, port, user, pass, name, timezone, extra and link, in that order.
//
// Properties: the string handed to libpq is refused, or it parses as libpq will parse it
// (PQconninfoParse), and then it reads back the node's user, password, host, port and database
// name (or what Extra set for them) and sets no connection keyword the node did not give: no
// value, however written, adds or changes a setting of its own. An empty user, password, host,
// port or name gives no pair (libpq's defaults and environment apply).
#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "fuzz/fuzz_input.h"
#include "platform/database/query.h"

namespace {

std::map<std::string, std::string> Parsed(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  PQfreemem(message);
  FUZZ_CHECK(options != nullptr);
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

// Every connection keyword libpq knows.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    PQconninfoOption* options = PQconninfoParse("", nullptr);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) out.insert(o->keyword);
    PQconninfoFree(options);
    return out;
  }();
  return keywords;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> lines = fuzz::Lines(fuzz::Text(data, size));
  lines.resize(8);
  kwildb::DatabaseNode node;
  std::string* fields[] = {&node.Host, &node.Port, &node.User, &node.Pass,
                           &node.Name, &node.Timezone, &node.Extra, &node.Link};
  for (size_t i = 0; i < 8; ++i) *fields[i] = std::string(lines[i]);
  node.Type = "pgsql";

  auto plain = pgsql::ConnString(node);
  auto conninfo = pgsql::LibpqConnString(node);
  FUZZ_CHECK(plain.ok() == conninfo.ok());
  if (!conninfo.ok()) return 0;
  FUZZ_CHECK(conninfo->find('\0') == std::string::npos);
  if (!node.Link.empty()) return 0;  // a link string is the user's own, passed on as written

  // What each keyword should read back: the node's fields, then the pairs of Extra that are
  // connection keywords (a later pair replaces an earlier one, as in libpq).
  // A field left empty: no pair at all, so that libpq's own sources apply.
  std::map<std::string, std::string> want;
  for (const auto& [key, value] : {std::pair<std::string, const std::string&>{"user", node.User},
                                   {"password", node.Pass}, {"host", node.Host}, {"port", node.Port},
                                   {"dbname", node.Name}}) {
    if (!value.empty()) want[key] = value;
  }
  std::set<std::string> allowed = {"user", "password", "host", "port", "dbname", "sslmode", "options",
                                   "connect_timeout"};
  auto extra = database::ParseQuery(node.Extra);
  FUZZ_CHECK(extra.ok());
  for (const auto& [key, value] : *extra) {
    if (key == "options" || Keywords().count(key) == 0) continue;
    want[key] = value;
    allowed.insert(key);
  }
  const std::map<std::string, std::string> got = Parsed(*conninfo);
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    FUZZ_CHECK(it != got.end());
    FUZZ_CHECK(it->second == value);
  }
  for (const auto& [key, value] : got) FUZZ_CHECK(allowed.count(key) != 0);
  for (const char* key : {"user", "password", "host", "port", "dbname"}) {
    if (want.count(key) == 0) FUZZ_CHECK(got.count(key) == 0);
  }
  return 0;
}
