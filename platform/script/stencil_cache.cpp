/*
 * Turns script text into a script in the current realm, compiling only when no stencil is stored
 * for it. A list keeps the stencils in order of use and a hash index points into it, so both must
 * change together.
 */
#include "platform/script/stencil_cache.h"

namespace script {

void StencilCache::SetOptions(JS::CompileOptions& options, const char* name) {
  options.setFileAndLine(name, 1);
  options.setForceFullParse();
}

JSScript* StencilCache::Instantiate(JSContext* cx, const char* name, const std::string& text) {
  JS::CompileOptions options(cx);
  SetOptions(options, name);
  // Built in a buffer kept between calls: a cached script costs no allocation to look up.
  std::string& key = lookup_key_;
  struct Trim {  // keeps no buffer for a huge text, however the lookup ends
    std::string& key;
    ~Trim() {
      if (key.capacity() > kMaxSourceBytes / 4) std::string().swap(key);
    }
  } trim{key};
  // The NUL keeps name and text apart: "a" with "bc" and "ab" with "c" give different keys.
  key.assign(name).push_back('\0');
  key.append(text);

  RefPtr<JS::Stencil> stencil;
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    stencil = it->second->stencil;
  } else {
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) return nullptr;
    if (key.size() <= kMaxSourceBytes / 4) {
      source_bytes_ += key.size();
      entries_.push_front(Entry{key, stencil});
      // The index key views the string inside the list node, not the reused lookup buffer; nodes
      // stay put, even when spliced.
      index_.emplace(entries_.front().key, entries_.begin());
      while (entries_.size() > kMaxEntries || source_bytes_ > kMaxSourceBytes) {
        source_bytes_ -= entries_.back().key.size();
        // Must come before pop_back, which frees the characters this index key views.
        index_.erase(entries_.back().key);
        entries_.pop_back();
      }
    }
  }
  JS::InstantiateOptions instantiate(options);
  return JS::InstantiateGlobalStencil(cx, instantiate, stencil);
}

void StencilCache::Clear() {
  index_.clear();
  entries_.clear();
  source_bytes_ = 0;
}

}  // namespace script
