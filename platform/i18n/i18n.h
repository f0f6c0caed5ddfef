// i18n: a minimal internationalisation manager: a default language and, per language, a map
// of keys to texts. It loads nothing by itself; Translate falls back to the key.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace i18n {

struct Options {
  std::string Language = "en";  // the default language
};

class Manager {
 public:
  explicit Manager(Options options = {}) : options_(std::move(options)) {}

  const std::string& Language() const { return options_.Language; }
  // Adds or replaces one text.
  void Set(const std::string& language, const std::string& key, const std::string& text);
  // The text of `key` in `language` (empty: the default language), or `key` when unknown.
  std::string Translate(const std::string& key, const std::string& language = "") const;

 private:
  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> texts_;
};

}  // namespace i18n
