/*
 * Turns a query string into an ordered parameter map. ParseQuery cuts the text into keys and
 * values and decodes each with unescape; the first bad escape ends the parse, and the pairs read
 * so far are dropped.
 */
#include "platform/database/query.h"

#include "platform/base/format.h"

namespace database {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The length test runs first, so a "%" in the last two places is refused without reading
      // past the end.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Errorf("invalid URL escape %q", bad);
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ParseQuery(std::string_view text) {
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = unescape(pair.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = unescape(pair.substr(eq + 1));
    if (!value.ok()) return value.error();
    // Tested only after the value is decoded, so a bad escape there is an error even when the key
    // is empty.
    if (key->empty()) continue;
    // Works on the decoded key: "a.b", "a+b" and "a%2Eb" all become "a_b".
    for (char& c : *key) {
      if (c == ' ' || c == '.') c = '_';
    }
    pairs[*key] = std::move(*value);
  }
  return pairs;
}

}  // namespace database
