/*
 * Escapes text byte by byte, so that the delimiters of the surrounding form lose their meaning
 * inside a value.
 */
#include "platform/orm/text_format.h"

namespace orm {

std::string TextArrayLiteral(const std::vector<std::string>& items) {
  size_t size = 2;
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Without the quotes an empty item would be malformed and the word NULL would become a null
    // element.
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

void AppendCopyField(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace orm
