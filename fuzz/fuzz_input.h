// Helpers shared by the fuzz targets: the input as text, cut into lines, and the check that
// ends a run when a property of the code under test does not hold.
//
// A failed check prints what did not hold and aborts, which libFuzzer reports as a crash with
// the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first line of `text` (without its line feed), the rest after it.
inline std::string_view FirstLine(std::string_view text, std::string_view* rest) {
  const size_t nl = text.find('\n');
  *rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return text.substr(0, nl);
}

// Every line of `text`; a final line feed does not start another line.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::string_view rest;
    lines.push_back(FirstLine(text, &rest));
    text = rest;
  }
  return lines;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)
