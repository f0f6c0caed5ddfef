// INI: [section] headers and key=value lines, read by hand. Dotted section names and keys
// nest, as dotted keys do in a properties file.

#include <algorithm>
#include <sstream>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

}  // namespace

Value ParseIni(std::string_view text) {
  Budget budget;
  budget.Enter(0);
  Value root = Value::object();
  Value* section = &root;
  int sectionDepth = 0;
  std::istringstream in{std::string(text)};
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') throw ParseFailure{base::Sprintf("line %d: unterminated section header", line_no)};
      std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) throw ParseFailure{base::Sprintf("line %d: empty section name", line_no)};
      // A dotted name opens a nested section, as a dotted key does in a properties file.
      section = &DottedSection(root, 0, name, line_no, budget);
      sectionDepth = 1 + static_cast<int>(std::count(name.begin(), name.end(), '.'));
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) throw ParseFailure{base::Sprintf("line %d: expected key=value", line_no)};
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) throw ParseFailure{base::Sprintf("line %d: empty key", line_no)};
    SetDotted(*section, sectionDepth, key, Unquote(Trim(line.substr(sep + 1))), line_no, budget);
  }
  return root;
}

}  // namespace conf::internal
