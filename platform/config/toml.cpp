// TOML, through toml++; dates and times become text in their TOML spelling.

#include <sstream>
#include <toml++/toml.h>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

Value FromToml(const toml::node& n, Budget& budget, int depth) {
  budget.Enter(depth);
  if (auto t = n.as_table()) {
    Value obj = Value::object();
    for (auto&& [k, v] : *t) obj[std::string(k.str())] = FromToml(v, budget, depth + 1);
    return obj;
  }
  if (auto a = n.as_array()) {
    Value arr = Value::array();
    for (auto&& v : *a) arr.push_back(FromToml(v, budget, depth + 1));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates, times and date-times become text in their TOML spelling.
  std::ostringstream os;
  if (auto d = n.as_date()) os << d->get();
  else if (auto tm = n.as_time()) os << tm->get();
  else if (auto dt = n.as_date_time()) os << dt->get();
  return os.str();
}

}  // namespace

Value ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    Budget budget;
    return FromToml(t, budget, 0);
  } catch (const toml::parse_error& e) {
    throw ParseFailure{base::Sprintf("line %d: %s", e.source().begin.line, std::string(e.description()))};
  }
}

}  // namespace conf::internal
