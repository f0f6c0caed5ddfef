// XML, through pugixml: the root element stands for the whole file.

#include <algorithm>
#include <pugixml.hpp>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

Value FromXml(const pugi::xml_node& el, Budget& budget, int depth) {
  budget.Enter(depth);
  bool has_children = el.find_child([](const pugi::xml_node& c) { return c.type() == pugi::node_element; });
  std::string text = el.child_value();
  if (!has_children && (!el.first_attribute() || !Trim(text).empty())) return std::string(Trim(text));
  Value obj = Value::object();
  for (auto a : el.attributes()) obj[a.name()] = a.value();
  for (auto c : el.children()) {
    if (c.type() != pugi::node_element) continue;
    Value v = FromXml(c, budget, depth + 1);
    auto it = obj.find(c.name());
    if (it == obj.end()) {
      obj[c.name()] = std::move(v);
    } else if (it->is_array()) {
      it->push_back(std::move(v));  // element values are never lists, so this is a repeat
    } else {
      Value first = std::move(*it);
      *it = Value::array({std::move(first), std::move(v)});
    }
  }
  return obj;
}

int LineAt(std::string_view text, ptrdiff_t offset) {
  if (offset < 0) return 0;
  size_t end = std::min(static_cast<size_t>(offset), text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

}  // namespace

Value ParseXml(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw ParseFailure{base::Sprintf("line %d: %s", LineAt(text, r.offset), r.description())};
  pugi::xml_node root = doc.document_element();
  if (!root) throw ParseFailure{"no root element"};
  Budget budget;
  Value v = FromXml(root, budget, 0);
  // The root element stands for the whole file: an empty root is an empty configuration.
  if (v.is_object()) return v;
  if (v == "") return Value::object();
  throw ParseFailure{"the root element holds only text"};
}

}  // namespace conf::internal
