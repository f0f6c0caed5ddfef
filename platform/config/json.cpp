// JSON, through nlohmann-json.

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

// nlohmann-json quotes the text it last read ("; last read: '\"s3cr'"); that may be part of a
// password, and the reader's errors are logged, so the echo is cut out.
std::string WithoutInputEcho(std::string message) {
  constexpr std::string_view kEcho = "; last read: '";
  size_t at = message.find(kEcho);
  if (at == std::string::npos) return message;
  size_t end = message.find("'; expected", at + kEcho.size());
  message.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return message;
}

// Bounds the nesting before parsing: the parser itself copes, but the tree it builds is walked
// recursively by its users. (nlohmann's depth callback makes parsing about 40 times slower.)
void CheckJsonDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) throw ParseFailure{base::Sprintf("nesting deeper than %d levels", kMaxDepth)};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

Value ParseJson(std::string_view text) {
  CheckJsonDepth(text);
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw ParseFailure{WithoutInputEcho(e.what())};
  }
}

}  // namespace conf::internal
