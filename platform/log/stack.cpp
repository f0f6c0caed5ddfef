// Call stacks for error lines: frames captured with Boost.Stacktrace, resolved to function,
// source path and line with libbacktrace (the DWARF reader that ships with the compiler).
#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace logging {

bool StackFrameHidden(std::string_view file, std::string_view sourceRoot) {
  // Frames without an absolute source path belong to the C library and the runtime.
  if (file.empty() || file[0] != '/') return true;
  if (!sourceRoot.empty() && file.size() > sourceRoot.size() + 1 && file.starts_with(sourceRoot) &&
      file[sourceRoot.size()] == '/') {
    return file.substr(sourceRoot.size() + 1).starts_with("platform/");
  }
  // Headers and sources of the compiler and of installed libraries (their debug information
  // names the package's build folder).
  static constexpr std::string_view kSystem[] = {"/usr/include/", "/usr/local/include/", "/usr/lib/",
                                                 "/usr/local/lib/", "/usr/src/", "/build/"};
  for (std::string_view prefix : kSystem) {
    if (file.starts_with(prefix)) return true;
  }
  return false;
}

namespace {

struct Resolved {
  std::string function;
  std::string file;
  int line = 0;
};

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

// One call per function at the address, the innermost inlined one first.
int OnPc(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Resolved>*>(data);
  frames->push_back({function ? boost::core::demangle(function) : "", file ? file : "", line});
  return 0;
}

// The symbol of the physical frame gives its fully qualified name.
void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = boost::core::demangle(symname);
}

void OnError(void*, const char*, int) {}

bool Hidden(const Resolved& r) { return StackFrameHidden(r.file, KWIL_SOURCE_ROOT); }

}  // namespace

std::string StackText(int skip) {
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip + 1), 64);
  std::string out;
  int n = 0;
  for (const boost::stacktrace::frame& f : st) {
    // A return address points past the call; step back into the call instruction.
    const auto pc = reinterpret_cast<uintptr_t>(f.address()) - 1;
    std::vector<Resolved> frames;
    backtrace_pcinfo(State(), pc, OnPc, OnError, &frames);
    if (!frames.empty()) {
      std::string symbol;
      backtrace_syminfo(State(), pc, OnSymbol, OnError, &symbol);
      if (!symbol.empty()) frames.back().function = symbol;
    }
    for (const Resolved& r : frames) {
      if (Hidden(r)) continue;
      ++n;
      out += std::to_string(n);
      out += n >= 10 ? ". " : ".  ";
      out += r.function.empty() ? "??" : r.function;
      out += "\n    ";
      out += r.file;
      out += ':';
      out += std::to_string(r.line);
      out += '\n';
    }
  }
  return out;
}

}  // namespace logging
