// Text formatting with printf-like placeholders, used for every message of the system.
//
//   %s   text (a value's text form)          %d   integer in decimal
//   %q   a character as a single-quoted literal ('I'), a text as a double-quoted literal
//        ("a\"b"); quotes, backslashes and non-printable characters are escaped with
//        backslash sequences, printable UTF-8 is kept, invalid UTF-8 bytes become \xNN
//   %v   a value's usual text form (an error's message, a duration as 1m0s)
//   %w   an error's message; Errorf keeps that error as the cause
//   %x   hexadecimal (lower case; a text byte by byte)   %X upper case
//   %f   fixed-point number (%.2f: two decimals)          %c a character
//   %%   a percent sign
// Flags (-, +, 0, space), width and precision are accepted: %5d, %-10s, %.2f.
// A verb that does not fit its argument prints %!verb(value); a missing argument prints
// %!verb(MISSING); extra arguments are appended as %!(EXTRA value, ...).
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace base {

// A duration, written back as 1h2m3.5s / 500ms / 0s (see duration.h).
using Duration = std::chrono::nanoseconds;

// One formatting argument. It views its text, so it must not outlive the call it is made for.
class FmtArg {
 public:
  enum class Kind { kBool, kInt, kUint, kRune, kDouble, kText, kError, kDuration };

  FmtArg(bool v) : kind_(Kind::kBool) { u_.i = v; }
  FmtArg(char v) : kind_(Kind::kRune) { u_.i = static_cast<unsigned char>(v); }
  FmtArg(char32_t v) : kind_(Kind::kRune) { u_.i = v; }
  template <std::signed_integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  FmtArg(I v) : kind_(Kind::kInt) { u_.i = v; }
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char32_t> && !std::same_as<I, char>)
  FmtArg(I v) : kind_(Kind::kUint) { u_.u = v; }
  FmtArg(double v) : kind_(Kind::kDouble) { u_.d = v; }
  FmtArg(float v) : kind_(Kind::kDouble) { u_.d = v; }
  FmtArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const Error& e) : kind_(Kind::kError), text_(e ? std::string_view(e.Message()) : "<nil>"), error_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : kind_(Kind::kDuration) {
    u_.i = std::chrono::duration_cast<Duration>(d).count();
  }

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsDouble() const { return u_.d; }
  std::string_view AsText() const { return text_; }
  const Error* AsError() const { return error_; }

 private:
  Kind kind_;
  union {
    int64_t i;
    uint64_t u;
    double d;
  } u_{};
  std::string_view text_;
  const Error* error_ = nullptr;
};

// Formats `args` into `format`.
std::string SprintfArgs(std::string_view format, const FmtArg* args, size_t count);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return SprintfArgs(format, list, sizeof...(A));
}

// An Error whose message is the formatted text; the argument that %w consumed (the first,
// when several) becomes its cause.
Error ErrorfArgs(std::string_view format, const FmtArg* args, size_t count);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return ErrorfArgs(format, list, sizeof...(A));
}

// %q of a text: a double-quoted literal with escapes.
std::string Quote(std::string_view text);
// %q of a character: a single-quoted literal with escapes.
std::string QuoteRune(char32_t rune);
// The shortest text that reads back as `v` ("1.5", "100", "1e+21").
std::string FormatNumber(double v);

}  // namespace base
