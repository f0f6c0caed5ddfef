// filter: a sensitive-word filter — a word store and a matcher (a trie with failure links,
// matching all words in one pass over the text's bytes; UTF-8 words match whole code points).
// ASCII letters match regardless of case.
//
// New() starts two listener threads: one adds words to the matcher, one removes them. Words
// reach them through hand-over queues: AddWord / Load hand each word over and return once the
// adding listener has taken it; Sync() waits until the matcher holds every word handed over.
//
// Thread-safety: every member may be called from any thread. A filter lives until the process
// ends (its listeners are never stopped).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace filter {

enum class StoreKind { kMemory = 0 };
enum class MatcherKind { kDFA = 0 };

// One occurrence: byte offset and the word as it stands in the text.
struct Match {
  size_t offset = 0;
  std::string word;
};

class Filter {
 public:
  // Creates the filter and starts its two listeners.
  static std::shared_ptr<Filter> New(StoreKind store = StoreKind::kMemory, MatcherKind matcher = MatcherKind::kDFA);

  // Stores every non-empty line of `text` (line feeds, optional carriage returns) and hands
  // each to the adding listener, one after another. Returns the number of words handed over.
  size_t Load(std::string_view text);
  void AddWord(std::string_view word);
  void RemoveWord(std::string_view word);
  // Returns once every word handed over so far is in (or out of) the matcher.
  void Sync();

  bool IsClean(std::string_view text);
  // The first occurrence (lowest offset; the longest word there).
  std::optional<Match> FindFirst(std::string_view text);
  // Every occurrence, left to right, without overlaps (the longest word at each place).
  std::vector<Match> FindAll(std::string_view text);
  // `text` with each occurrence replaced by `mask`, once per code point.
  std::string Replace(std::string_view text, std::string_view mask = "*");

  // The word store.
  bool Stored(std::string_view word) const;
  size_t StoreSize() const;

  struct Impl;
  explicit Filter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The nine built-in lists, in load order: epidemic-related, miscellaneous, political, violence,
// public-livelihood, pornography, supplementary, corruption, temporary supplementary.
const std::vector<std::string_view>& BuiltinLists();

}  // namespace filter
