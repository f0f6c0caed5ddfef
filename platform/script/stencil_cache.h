// The compiled forms (stencils) of the scripts a thread has run recently.
//
// A stencil is the engine's compiled, realm-independent form of a script: instantiating it
// into a call's fresh global gives new function objects and a new script there, exactly as
// compiling the text again would, without parsing. Nothing a call does reaches the stencil,
// so calls stay isolated.
//
// Keyed by the whole script text (and the compile name). Bounded: at most kMaxEntries
// stencils and kMaxSourceBytes of script text; the least recently used goes first, and a
// text longer than kMaxSourceBytes / 4 is not kept. Compile failures are not kept.
//
// Thread-safety: one cache per thread context (stencils belong to that runtime).
#pragma once
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/script/jsapi_includes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/experimental/JSStencil.h>
#pragma GCC diagnostic pop

namespace script {

class StencilCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxSourceBytes = size_t{16} << 20;

  // The compile options every cached script uses: `name` as the file name (it must outlive
  // the cache), line 1, every function compiled eagerly (a lazy function would be parsed
  // again in every call that runs it).
  static void SetOptions(JS::CompileOptions& options, const char* name);

  // The script `text` instantiated in the current realm, compiling it (and keeping the
  // stencil) when it is not cached. nullptr with the failure pending (TakeError, Phase
  // kCompile) when it does not compile or instantiating fails.
  JSScript* Instantiate(JSContext* cx, const char* name, const std::string& text);

  void Clear();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;  // name, NUL, text
    RefPtr<JS::Stencil> stencil;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  size_t source_bytes_ = 0;
  std::string lookup_key_;
};

}  // namespace script
