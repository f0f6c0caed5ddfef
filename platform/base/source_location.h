// SourceLocation: where a call was written (file, line, function), as a default argument
// records it: `void Log(..., SourceLocation at = SourceLocation::current())`.
//
// It is std::source_location where the standard library provides it. clang 14 (the compiler of
// the instrumented and fuzz builds) lacks the builtin that libstdc++ 12 builds it on, so there
// it is a small record filled from the compiler's __builtin_FILE/LINE/FUNCTION instead, with
// the same members. A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <source_location>

namespace base {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation at;
    at.file_ = file;
    at.line_ = line;
    at.function_ = function;
    return at;
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
  const char* function_ = "";
};
#endif

}  // namespace base
