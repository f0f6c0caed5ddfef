/*
 * Writes text as a JSON string, and cuts a row of COPY's text format back into field values. The
 * two functions share no state and do not call each other. The splitter cuts at tabs before it
 * undoes escapes, which works because a tab inside a value arrives as a backslash and a t.
 */
#include "modules/config/data/text_forms.h"

#include <algorithm>

#include "platform/base/utf8.h"

namespace configdata {

bool AppendJSONString(std::string& out, std::string_view text) {
  if (!base::IsUTF8(text)) return false;
  out.push_back('"');
  static const char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and would land in the control-character branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return true;
}

void SplitCopyRow(std::string_view row, std::vector<std::optional<std::string>>& fields) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    // When no tab is left the field runs to the row's end, so an empty row gives one empty field
    // and a trailing tab gives an empty last one.
    const size_t end = std::min(row.find('\t', i), row.size());
    std::string_view raw = row.substr(i, end - i);
    if (fields.size() <= n) fields.emplace_back();
    std::optional<std::string>& field = fields[n++];
    // Compared before unescaping, because a stored text \N arrives as \\N and must stay a text.
    if (raw == "\\N") {
      field.reset();
    } else {
      if (!field) field.emplace();
      std::string& f = *field;
      f.clear();
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] != '\\' || k + 1 >= raw.size()) {
          // The text up to the next escape goes at once.
          const size_t to = std::min(raw.find('\\', k + 1), raw.size());
          f.append(raw.data() + k, to - k);
          // The loop's own increment then lands on the next backslash.
          k = to - 1;
          continue;
        }
        const char e = raw[++k];
        switch (e) {
          case 'b': f.push_back('\b'); break;
          case 'f': f.push_back('\f'); break;
          case 'n': f.push_back('\n'); break;
          case 'r': f.push_back('\r'); break;
          case 't': f.push_back('\t'); break;
          case 'v': f.push_back('\v'); break;
          // At most two hex digits: \x41 gives 4 * 16 + 1 = 65, an A.
          case 'x': {
            int v = 0, digits = 0;
            while (digits < 2 && k + 1 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[k + 1]))) {
              const char h = raw[++k];
              v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
              ++digits;
            }
            f.push_back(digits == 0 ? 'x' : static_cast<char>(v));
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int digits = 1; digits < 3 && k + 1 < raw.size() && raw[k + 1] >= '0' && raw[k + 1] <= '7'; ++digits) {
                v = v * 8 + (raw[++k] - '0');
              }
              f.push_back(static_cast<char>(v));
            } else {
              f.push_back(e);  // \\ and any other escaped character stand for themselves
            }
        }
      }
    }
    if (end >= row.size()) break;
    i = end + 1;
  }
  // Drops the fields left over from a longer earlier row.
  fields.resize(n);
}

}  // namespace configdata
