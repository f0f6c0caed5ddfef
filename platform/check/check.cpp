/*
 * Ends failing checks by exception and turns messages into report entries, handed to the sink at
 * once or buffered when there is none.
 */
#include "platform/check/check.h"

namespace check {

void T::FailNow() {
  failed_ = true;
  throw CheckAbort{};
}

std::string T::FormatEntry(std::string_view file, unsigned line, std::string_view message) {
  // Drops a single line feed: "a\n" gives one line, while "a\n\n" keeps a second, blank one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = "    ";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += "        ";
  }
  out += '\n';
  return out;
}

void T::Record(const base::SourceLocation& where, const std::string& message) {
  std::string_view file = where.file_name();
  if (!fullPath_) {
    const size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  }
  std::string entry = FormatEntry(file, where.line(), message);
  if (sink_) {
    sink_(entry);
  } else {
    output_ += entry;
  }
}

}  // namespace check
