#include "platform/script/error_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/base/format.h"
#include "platform/script/engine.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/BigInt.h>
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

// The names of the engine's error kinds (JSExnType), for texts made without running script code.
const char* ErrorName(JSExnType type) {
  static const char* const kNames[] = {"Error",      "InternalError",  "AggregateError", "EvalError", "RangeError",
                                       "ReferenceError", "SyntaxError", "TypeError",      "URIError"};
  return type >= 0 && static_cast<size_t>(type) < std::size(kNames) ? kNames[type] : "Error";
}

// An error object's own message, when it is a plain text (no getter runs); null otherwise.
JSString* OwnMessage(JSContext* cx, JS::HandleObject error) {
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptor(cx, error, "message", &desc)) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isString()) return nullptr;
  return desc->value().toString();
}

// Whether the engine may build the report of `error` (JS_ErrorFromException copies its whole
// message): not for an error whose message is longer than any text shown.
bool ReportAffordable(JSContext* cx, JS::HandleObject error) {
  JSString* message = OwnMessage(cx, error);
  return message == nullptr || JS_GetStringLength(message) <= kMaxValueTextBytes;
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
  if (!v.isObject()) return DescribeValue(cx, v, kMaxValueTextBytes);
  StringForm form{v, {}};
  if (RunBounded(cx, kStringFormLimit, ConvertObject, &form)) return form.text;
  // An error the engine made (too much recursion, out of stack for its own toString) still
  // has its own text.
  if (JS_GetErrorType(v).isSome()) return DescribeValue(cx, v, kMaxValueTextBytes);
  return kNoStringForm;
}

// How many frames at the bottom of any stack of the current call belong to the calls it is
// nested in (their frames are the live stack now). SIZE_MAX when that cannot be known.
size_t OuterFrames(JSContext* cx) {
  if (!InNestedCall()) return 0;
  JS::RootedObject live(cx);
  if (!JS::CaptureCurrentStack(cx, &live)) {
    JS_ClearPendingException(cx);
    return SIZE_MAX;
  }
  size_t count = 0;
  JS::RootedObject parent(cx);
  for (JS::RootedObject frame(cx, live); frame; frame = parent, ++count) {
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent) != JS::SavedFrameResult::Ok) break;
  }
  JS_ClearPendingException(cx);
  return count;
}

// How many frames of `stack` are the current call's own (those above its outer calls').
size_t OwnFrames(JSContext* cx, JS::HandleObject stack, size_t outer) {
  if (outer == SIZE_MAX) return 0;
  size_t total = 0;
  JS::RootedObject parent(cx);
  for (JS::RootedObject frame(cx, stack); frame; frame = parent, ++total) {
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent) != JS::SavedFrameResult::Ok) break;
  }
  JS_ClearPendingException(cx);
  return total > outer ? total - outer : 0;
}

// The innermost of the first `own` frames of `stack` that belongs to the script `name`.
bool ScriptFrame(JSContext* cx, JS::HandleObject stack, size_t own, const char* name, std::string* function,
                 uint32_t* line, uint32_t* column) {
  JSPrincipals* principals = nullptr;
  JS::RootedObject frame(cx, stack);
  JS::RootedString src(cx);
  JS::RootedString display(cx);
  JS::RootedObject parent(cx);
  for (size_t depth = 0; frame && depth < std::min<size_t>(own, 1000); ++depth) {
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

ScriptFailure ValueFailure(JSContext* cx, JS::HandleValue value, JS::HandleObject stack, const char* name,
                           std::string_view source, JS::HandleObject called) {
  // The position first: converting the value runs script code.
  std::string function;
  uint32_t line = 0, column = 0;
  const size_t own = stack ? OwnFrames(cx, stack, OuterFrames(cx)) : (InNestedCall() ? 0 : SIZE_MAX);
  bool located = stack && ScriptFrame(cx, stack, own, name, &function, &line, &column);
  // The engine's report has the innermost scripted frame, which is an outer call's when the
  // call has no frame of its own.
  if (!located && own > 0 && value.isObject()) {
    JS::RootedObject exc(cx, &value.toObject());
    JSErrorReport* report = ReportAffordable(cx, exc) ? JS_ErrorFromException(cx, exc) : nullptr;
    if (report != nullptr && report->filename && std::strcmp(report->filename, name) == 0) {
      located = true;
      function = "<top-level>";
      line = report->lineno;
      column = report->column;
    }
  }
  if (!located) located = Definition(cx, called, name, source, &function, &line, &column);
  std::string text = ValueText(cx, value);
  if (!located) return {base::Error::New(text)};
  return {base::Error::New(base::Sprintf("%s at %s (%s:%d:%d(%d))", text, function, name, line, column,
                                         Offset(source, line, column))),
          Stop::kNone, line, column};
}

ScriptFailure CompileFailure(JSContext* cx, const JS::ExceptionStack& es, const char* name, std::string_view source) {
  JS::RootedObject exc(cx, es.exception().isObject() ? &es.exception().toObject() : nullptr);
  JSErrorReport* report = exc ? JS_ErrorFromException(cx, exc) : nullptr;
  if (report == nullptr) {
    JS::RootedValue value(cx, es.exception());
    JS::RootedObject stack(cx, es.stack());
    return ValueFailure(cx, value, stack, name, source, nullptr);
  }
  std::string message = report->message() ? report->message().c_str() : "syntax error";
  // The parser counts columns from 0; lines and columns are shown counting from 1.
  const uint32_t column = report->column + 1;
  return {base::Error::New(base::Sprintf("%s: Line %d:%d %s", report->filename ? report->filename : name,
                                         report->lineno, column, message)),
          Stop::kNone, report->lineno, column};
}

}  // namespace

std::string Utf8Text(JSContext* cx, JSString* s, size_t max_bytes) {
  if (s == nullptr) return {};
  JS::RootedString str(cx, s);
  const size_t length = JS_GetStringLength(str);
  std::string out;
  // At most three bytes a code unit: a string that surely fits is converted whole.
  if (length <= max_bytes / 3) {
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (linear == nullptr) {
      JS_ClearPendingException(cx);
      return {};
    }
    out.resize(JS::GetDeflatedUTF8StringLength(linear));
    JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
    return out;
  }
  // Otherwise piece by piece, never flattening it: whole if it fits after all, else cut with
  // a mark that the text goes on.
  auto encode = [&](size_t room) {
    out.resize(room);
    auto done = JS_EncodeStringToUTF8BufferPartial(cx, str, mozilla::Span<char>(out.data(), out.size()));
    if (!done) {
      out.clear();
      return false;
    }
    out.resize(mozilla::Get<1>(*done));
    return mozilla::Get<0>(*done) == length;
  };
  if (encode(max_bytes)) return out;
  constexpr std::string_view kCut = "...";
  if (max_bytes <= kCut.size()) return out;
  encode(max_bytes - kCut.size());
  out.append(kCut);
  return out;
}

std::string DescribeValue(JSContext* cx, JS::HandleValue v, size_t max_bytes) {
  if (v.isString()) return Utf8Text(cx, v.toString(), max_bytes);
  if (v.isSymbol()) {
    JS::RootedSymbol sym(cx, v.toSymbol());
    JS::RootedString desc(cx, JS::GetSymbolDescription(sym));
    return "Symbol(" + (desc ? Utf8Text(cx, desc, max_bytes) : std::string()) + ")";
  }
  // A huge BigInt takes long to write out, and no message needs its digits.
  if (v.isBigInt() && !(std::abs(JS::BigIntToNumber(v.toBigInt())) < 1e30)) return "a BigInt";
  if (!v.isObject()) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (s == nullptr) {
      JS_ClearPendingException(cx);
      return "?";
    }
    return Utf8Text(cx, s, max_bytes);
  }
  JS::RootedObject obj(cx, &v.toObject());
  if (mozilla::Maybe<JSExnType> type = JS_GetErrorType(v)) {
    std::string text = ErrorName(*type);
    JS::RootedString message(cx, OwnMessage(cx, obj));
    if (message != nullptr && JS_GetStringLength(message) > 0) text += ": " + Utf8Text(cx, message, max_bytes);
    return text;
  }
  return std::string("[object ") + JS::GetClass(obj)->name + "]";
}

ScriptFailure TakeFailure(JSContext* cx, Phase phase, const char* name, std::string_view source,
                          JS::HandleObject called) {
  if (std::exception_ptr e = TakeStashedException()) {
    JS_ClearPendingException(cx);
    std::rethrow_exception(e);
  }
  switch (const Stop stop = CallStop()) {
    case Stop::kTimeBudget:
      JS_ClearPendingException(cx);
      return {base::Error::New("time budget exceeded"), stop};
    case Stop::kOutOfMemory:
      JS_ClearPendingException(cx);
      return {base::Error::New("out of memory"), stop};
    case Stop::kInterrupted:
      JS_ClearPendingException(cx);
      return {base::Error::New("interrupted"), stop};
    case Stop::kNone:
      break;
  }
  if (!JS_IsExceptionPending(cx)) return {base::Error::New("out of memory"), Stop::kOutOfMemory};
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return {base::Error::New("out of memory"), Stop::kOutOfMemory};
  }
  if (phase == Phase::kCompile) return CompileFailure(cx, es, name, source);
  JS::RootedValue value(cx, es.exception());
  JS::RootedObject stack(cx, es.stack());
  return ValueFailure(cx, value, stack, name, source, called);
}

base::Error TakeError(JSContext* cx, Phase phase, const char* name, std::string_view source,
                      JS::HandleObject called) {
  return TakeFailure(cx, phase, name, source, called).error;
}

ScriptFailure RejectionFailure(JSContext* cx, JS::HandleObject promise, const char* name, std::string_view source,
                               JS::HandleObject called) {
  JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
  JS::RootedObject stack(cx);
  if (reason.isObject()) {
    JS::RootedObject obj(cx, &reason.toObject());
    stack = JS::ExceptionStackOrNull(obj);
  }
  if (!stack) stack = JS::GetPromiseResolutionSite(promise);
  if (!stack) stack = JS::GetPromiseAllocationSite(promise);
  return ValueFailure(cx, reason, stack, name, source, called);
}

}  // namespace script
