#include "platform/script/error_report.h"

#include <cstring>
#include <iterator>

#include "platform/base/format.h"
#include "platform/script/engine.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/CharacterEncoding.h>
#pragma GCC diagnostic pop

namespace script {
namespace {

// The byte offset of line `line` (1-based), column `column` (1-based) in `source`.
size_t Offset(std::string_view source, uint32_t line, uint32_t column) {
  size_t pos = 0;
  for (uint32_t l = 1; l < line && pos < source.size(); ++l) {
    size_t nl = source.find('\n', pos);
    if (nl == std::string_view::npos) return source.size();
    pos = nl + 1;
  }
  if (column > 0) pos += column - 1;
  return pos < source.size() ? pos : source.size();
}

struct StringForm {
  JS::HandleValue value;
  std::string text;
};

bool ConvertObject(JSContext* cx, void* data) {
  auto* form = static_cast<StringForm*>(data);
  JS::RootedString s(cx, JS::ToString(cx, form->value));
  if (s == nullptr) return false;
  form->text = Utf8Text(cx, s, kMaxValueTextBytes);
  return true;
}

// String(value), guarded.
std::string ValueText(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) return Utf8Text(cx, v.toString(), kMaxValueTextBytes);
  if (v.isSymbol()) {
    JS::RootedSymbol sym(cx, v.toSymbol());
    JS::RootedString desc(cx, JS::GetSymbolDescription(sym));
    return "Symbol(" + (desc ? Utf8Text(cx, desc, kMaxValueTextBytes) : std::string()) + ")";
  }
  if (!v.isObject()) {  // other primitives: no script code runs
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (s == nullptr) {
      JS_ClearPendingException(cx);
      return kNoStringForm;
    }
    return Utf8Text(cx, s, kMaxValueTextBytes);
  }
  StringForm form{v, {}};
  if (RunBounded(cx, kStringFormLimit, ConvertObject, &form)) return form.text;
  // An error the engine made (too much recursion, out of stack for its own toString) still
  // has the engine's report of it.
  JS::RootedObject obj(cx, &v.toObject());
  JSErrorReport* report = JS_ErrorFromException(cx, obj);
  static const char* const kNames[] = {"Error",         "InternalError", "AggregateError", "EvalError",
                                       "RangeError",    "ReferenceError", "SyntaxError",   "TypeError",
                                       "URIError"};
  if (report == nullptr || !report->message() || report->exnType < 0 ||
      static_cast<size_t>(report->exnType) >= std::size(kNames)) {
    return kNoStringForm;
  }
  return std::string(kNames[report->exnType]) + ": " + report->message().c_str();
}

// The innermost frame of `stack` that belongs to the script `name`.
bool ScriptFrame(JSContext* cx, JS::HandleObject stack, const char* name, std::string* function, uint32_t* line,
                 uint32_t* column) {
  JSPrincipals* principals = nullptr;
  JS::RootedObject frame(cx, stack);
  JS::RootedString src(cx);
  JS::RootedString display(cx);
  JS::RootedObject parent(cx);
  for (int depth = 0; frame && depth < 1000; ++depth) {
    if (JS::GetSavedFrameSource(cx, principals, frame, &src) == JS::SavedFrameResult::Ok && src &&
        Utf8Text(cx, src, 4096) == name) {
      *function = "<top-level>";
      if (JS::GetSavedFrameFunctionDisplayName(cx, principals, frame, &display) == JS::SavedFrameResult::Ok &&
          display) {
        *function = Utf8Text(cx, display, 1024);
      }
      JS::GetSavedFrameLine(cx, principals, frame, line);
      JS::GetSavedFrameColumn(cx, principals, frame, column);
      return true;
    }
    if (JS::GetSavedFrameParent(cx, principals, frame, &parent) != JS::SavedFrameResult::Ok) break;
    frame = parent;
  }
  JS_ClearPendingException(cx);
  return false;
}

// Where the function `called` is defined in the script `name` (false for a function of
// another script, or one without a script: a built-in).
bool Definition(JSContext* cx, JS::HandleObject called, const char* name, std::string_view source,
                std::string* function, uint32_t* line, uint32_t* column) {
  if (!called) return false;
  JS::RootedFunction fun(cx, JS_GetObjectFunction(called));
  if (!fun) return false;
  JSScript* script = JS_GetFunctionScript(cx, fun);
  if (script == nullptr) {
    JS_ClearPendingException(cx);
    return false;
  }
  const char* file = JS_GetScriptFilename(script);
  if (file == nullptr || std::strcmp(file, name) != 0) return false;
  *line = JS_GetScriptBaseLineNumber(cx, script);
  // The column is where the function's own text starts on that line.
  *column = 1;
  size_t line_start = Offset(source, *line, 1);
  JS::RootedString text(cx, JS_DecompileFunction(cx, fun));
  std::string own = text ? Utf8Text(cx, text, 4096) : std::string();
  JS_ClearPendingException(cx);
  if (!own.empty()) {
    size_t at = source.find(std::string_view(own).substr(0, 256), line_start);
    size_t line_end = source.find('\n', line_start);
    if (at != std::string_view::npos && at <= line_end) *column = static_cast<uint32_t>(at - line_start + 1);
  }
  *function = "<anonymous>";
  if (JSString* id = JS_GetFunctionDisplayId(fun)) *function = Utf8Text(cx, id, 1024);
  return true;
}

base::Error ValueError(JSContext* cx, JS::HandleValue value, JS::HandleObject stack, const char* name,
                       std::string_view source, JS::HandleObject called) {
  // The position first: converting the value runs script code.
  std::string function;
  uint32_t line = 0, column = 0;
  bool located = stack && ScriptFrame(cx, stack, name, &function, &line, &column);
  if (!located && value.isObject()) {
    JS::RootedObject exc(cx, &value.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx, exc);
    if (report != nullptr && report->filename && std::strcmp(report->filename, name) == 0) {
      located = true;
      function = "<top-level>";
      line = report->lineno;
      column = report->column;
    }
  }
  if (!located) located = Definition(cx, called, name, source, &function, &line, &column);
  std::string text = ValueText(cx, value);
  if (!located) return base::Error::New(text);
  return base::Error::New(base::Sprintf("%s at %s (%s:%d:%d(%d))", text, function, name, line, column,
                                        Offset(source, line, column)));
}

base::Error CompileError(JSContext* cx, const JS::ExceptionStack& es, const char* name, std::string_view source) {
  JS::RootedObject exc(cx, es.exception().isObject() ? &es.exception().toObject() : nullptr);
  JSErrorReport* report = exc ? JS_ErrorFromException(cx, exc) : nullptr;
  if (report == nullptr) {
    JS::RootedValue value(cx, es.exception());
    JS::RootedObject stack(cx, es.stack());
    return ValueError(cx, value, stack, name, source, nullptr);
  }
  std::string message = report->message() ? report->message().c_str() : "syntax error";
  // The parser counts columns from 0; lines and columns are shown counting from 1.
  return base::Error::New(base::Sprintf("%s: Line %d:%d %s", report->filename ? report->filename : name,
                                        report->lineno, report->column + 1, message));
}

}  // namespace

std::string Utf8Text(JSContext* cx, JSString* s, size_t max_bytes) {
  if (s == nullptr) return {};
  JS::RootedString str(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (linear == nullptr) {
    JS_ClearPendingException(cx);
    return {};
  }
  size_t length = JS::GetDeflatedUTF8StringLength(linear);
  std::string out;
  if (length <= max_bytes) {
    out.resize(length);
    JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
    return out;
  }
  // Too long: as many whole characters as fit, and a mark that the text goes on.
  constexpr std::string_view kCut = "...";
  size_t room = max_bytes > kCut.size() ? max_bytes - kCut.size() : 0;
  out.resize(room);
  auto written = JS_EncodeStringToUTF8BufferPartial(cx, str, mozilla::Span<char>(out.data(), out.size()));
  out.resize(written ? mozilla::Get<1>(*written) : 0);
  out.append(kCut);
  return out;
}

base::Error TakeError(JSContext* cx, Phase phase, const char* name, std::string_view source,
                      JS::HandleObject called) {
  if (std::exception_ptr e = TakeStashedException()) {
    JS_ClearPendingException(cx);
    std::rethrow_exception(e);
  }
  switch (CallStop()) {
    case Stop::kTimeBudget:
      JS_ClearPendingException(cx);
      return base::Error::New("time budget exceeded");
    case Stop::kOutOfMemory:
      JS_ClearPendingException(cx);
      return base::Error::New("out of memory");
    case Stop::kNone:
      break;
  }
  if (!JS_IsExceptionPending(cx)) return base::Error::New("out of memory");
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return base::Error::New("out of memory");
  }
  if (phase == Phase::kCompile) return CompileError(cx, es, name, source);
  JS::RootedValue value(cx, es.exception());
  JS::RootedObject stack(cx, es.stack());
  return ValueError(cx, value, stack, name, source, called);
}

base::Error RejectionError(JSContext* cx, JS::HandleObject promise, const char* name, std::string_view source,
                           JS::HandleObject called) {
  JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
  JS::RootedObject stack(cx);
  if (reason.isObject()) {
    JS::RootedObject obj(cx, &reason.toObject());
    stack = JS::ExceptionStackOrNull(obj);
  }
  if (!stack) stack = JS::GetPromiseResolutionSite(promise);
  if (!stack) stack = JS::GetPromiseAllocationSite(promise);
  return ValueError(cx, reason, stack, name, source, called);
}

}  // namespace script
