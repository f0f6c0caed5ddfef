// Checking a script before it is ever run for real: does it compile, and does it define the
// function its caller will look for?
//
// CheckDefines compiles `source` as a classic script under `name` (as StencilCache does), runs
// its top-level code once in a fresh global of its own, with its promise jobs, and then looks
// for a callable value under each of `functions`, in order, on the global and among its
// top-level let/const bindings. The function found is never called. Each name of `stubs` is
// bound first as a global function that does nothing and returns undefined ("object.method"
// as a method of a global object), so top-level code that calls a host function does not fail
// only because the host is absent. Nothing of the
// check survives it (CallRealm).
//
// `name` is the script's file name in error texts; the engine keeps a pointer to it, so it must
// live as long as the process (a string literal).
//
// The whole check runs under `budget` (CallLimits::time_limit; zero or less: none): top-level
// code that does not finish in time ends the check as kRun with "time budget exceeded".
//
// Thread-safety: as the engine (engine.h): the calling thread's own context.
#pragma once
#include <chrono>
#include <span>
#include <string>

#include "platform/base/error.h"

namespace script {

struct DefineCheck {
  enum class Outcome {
    kBlank,     // the source is empty or white space only; nothing was compiled
    kDefined,   // `function` names the first of `functions` that holds a callable value
    kCompile,   // a syntax error: "NAME: Line L:C MESSAGE" (error_report.h)
    kRun,       // the top-level code threw, ran out of time or memory: "VALUE at ..." (error_report.h)
    kNotFound,  // none of `functions` holds a callable value
  };
  Outcome outcome = Outcome::kBlank;
  std::string function;
  base::Error error;  // kCompile and kRun only
};

DefineCheck CheckDefines(const std::string& source, const char* name, std::span<const char* const> functions,
                         std::span<const char* const> stubs, std::chrono::nanoseconds budget);

}  // namespace script
