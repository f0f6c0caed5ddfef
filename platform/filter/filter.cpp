/*
 * Finds stored words in text with a byte-wise trie, kept current by two background listeners. A
 * word goes from AddWord or RemoveWord to the store, through a HandOff to its listener, and by
 * Impl::Apply into the folded word set, which marks the automaton stale. The next search rebuilds
 * it in Current(), scans the folded text and reduces the hits to separate matches in Matches(), on
 * which searching and replacing rest. One mutex in Impl guards both sets, the automaton and the
 * counters that Sync() compares.
 */
#include "platform/filter/filter.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace filter {

namespace {

// Bytes outside A-Z, multi-byte UTF-8 among them, stay as they are, so folded text keeps its
// length and offsets found in it fit the original.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

// An unbuffered channel: Send returns once a receiver has taken the value.
template <class T>
class HandOff {
 public:
  void Send(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_; });
    value_ = std::move(v);
    full_ = true;
    // The ticket is this value's place in the order of sending. Waiting for taken_ to reach it,
    // not for full_ to clear, lets the sender leave even when another sender refills the slot
    // first.
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_; });
    T v = std::move(value_);
    full_ = false;
    ++taken_;
    cv_.notify_all();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  T value_{};
  bool full_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

// A trie over bytes with failure links; rebuilt from the word set when it changes.
class Automaton {
 public:
  // Inserts the words, then sets the failure links breadth first, so a node's link target, which
  // lies nearer the root, is finished before the node needs it. With "he" and "she", the node for
  // "she" links to the one for "he".
  explicit Automaton(const std::set<std::string>& words) {
    nodes_.emplace_back();
    for (const std::string& w : words) {
      int n = 0;
      for (unsigned char c : w) {
        auto it = nodes_[n].next.find(c);
        if (it == nodes_[n].next.end()) {
          nodes_.emplace_back();
          nodes_[n].next[c] = static_cast<int>(nodes_.size() - 1);
          n = static_cast<int>(nodes_.size() - 1);
        } else {
          n = it->second;
        }
      }
      nodes_[n].length = w.size();
      nodes_[n].outLength = w.size();
    }
    std::deque<int> queue;
    for (auto& [c, child] : nodes_[0].next) queue.push_back(child);
    while (!queue.empty()) {
      const int n = queue.front();
      queue.pop_front();
      for (auto& [c, child] : nodes_[n].next) {
        int f = nodes_[n].fail;
        while (f != 0 && !nodes_[f].next.count(c)) f = nodes_[f].fail;
        auto it = nodes_[f].next.find(c);
        nodes_[child].fail = (it != nodes_[f].next.end() && it->second != child) ? it->second : 0;
        // The longest word ending here, through the failure chain.
        if (nodes_[child].length == 0) nodes_[child].outLength = nodes_[nodes_[child].fail].outLength;
        queue.push_back(child);
      }
    }
  }

  // Every (start, length) of a word occurrence, by end position; the longest word per end.
  std::vector<std::pair<size_t, size_t>> Scan(std::string_view folded) const {
    std::vector<std::pair<size_t, size_t>> out;
    int n = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(folded[i]);
      while (n != 0 && !nodes_[n].next.count(c)) n = nodes_[n].fail;
      auto it = nodes_[n].next.find(c);
      n = it == nodes_[n].next.end() ? 0 : it->second;
      // Every word ending at i: walk the failure chain (words are few per position).
      for (int m = n; m != 0; m = nodes_[m].fail) {
        if (nodes_[m].outLength == 0) break;
        // i is the last byte's index: "she" ending at 2 gives (0, 3), and its link then adds "he"
        // as (1, 2).
        if (nodes_[m].length > 0) out.emplace_back(i + 1 - nodes_[m].length, nodes_[m].length);
      }
    }
    return out;
  }

 private:
  struct Node {
    std::unordered_map<unsigned char, int> next;
    int fail = 0;
    size_t length = 0;     // the word ending at this node, or 0
    size_t outLength = 0;  // non-zero when some word ends here or down the failure chain
  };
  std::vector<Node> nodes_;
};

// UTF-8 continuation bytes look like 10xxxxxx; a match may not begin or end in front of one, as it
// would cut a character.
bool ValidUTF8Start(std::string_view text, size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

struct Filter::Impl {
  mutable std::mutex mu;
  std::set<std::string> store;  // as loaded
  std::set<std::string> words;  // folded, in the matcher
  std::shared_ptr<const Automaton> automaton;
  bool dirty = true;
  uint64_t queued = 0;
  uint64_t applied = 0;
  std::condition_variable appliedCv;

  HandOff<std::string> adds;
  HandOff<std::string> removes;

  // Counts even a change that leaves the set as it was, because Sync() would otherwise wait for it
  // without end.
  void Apply(const std::string& w, bool add) {
    std::lock_guard lock(mu);
    if (add) words.insert(w);
    else words.erase(w);
    dirty = true;
    ++applied;
    appliedCv.notify_all();
  }

  // Rebuilds at most once for a run of changes, at the next search. A scan on another thread keeps
  // its older automaton alive through the shared pointer.
  std::shared_ptr<const Automaton> Current() {
    std::lock_guard lock(mu);
    if (dirty) {
      automaton = std::make_shared<Automaton>(words);
      dirty = false;
    }
    return automaton;
  }

  // Non-overlapping matches, leftmost first and longest there; offsets are whole code points.
  std::vector<std::pair<size_t, size_t>> Matches(std::string_view text) {
    const std::string folded = FoldText(text);
    auto hits = Current()->Scan(folded);
    std::sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first < b.first || (a.first == b.first && a.second > b.second); });
    std::vector<std::pair<size_t, size_t>> out;
    size_t end = 0;
    for (auto& h : hits) {
      if (h.first < end) continue;
      // A rejected hit leaves end alone, so a shorter word at the same place can still match.
      if (!ValidUTF8Start(text, h.first) || !ValidUTF8Start(text, h.first + h.second)) continue;
      out.push_back(h);
      end = h.first + h.second;
    }
    return out;
  }
};

std::shared_ptr<Filter> Filter::New(StoreKind, MatcherKind) {
  auto impl = std::make_shared<Impl>();
  // Each listener shares ownership of the Impl, which therefore outlives the Filter handle.
  std::thread([impl] {
    for (;;) impl->Apply(impl->adds.Receive(), true);
  }).detach();
  std::thread([impl] {
    for (;;) impl->Apply(impl->removes.Receive(), false);
  }).detach();
  return std::make_shared<Filter>(impl);
}

void Filter::AddWord(std::string_view word) {
  if (word.empty()) return;
  {
    // Counted before the hand-over, so a Sync() begun afterwards includes this word. The lock must
    // be gone before Send: the listener needs it in Apply before it can receive again.
    std::lock_guard lock(impl_->mu);
    impl_->store.emplace(word);
    ++impl_->queued;
  }
  impl_->adds.Send(FoldText(word));
}

// The store drops the exact spelling, the matcher the folded one. The listeners run independently,
// so adding and then removing the same word needs a Sync() between the two calls to fix their
// order.
void Filter::RemoveWord(std::string_view word) {
  if (word.empty()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->store.erase(std::string(word));
    ++impl_->queued;
  }
  impl_->removes.Send(FoldText(word));
}

size_t Filter::Load(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    AddWord(line);
    ++n;
  }
  return n;
}

void Filter::Sync() {
  std::unique_lock lock(impl_->mu);
  // Fixed at entry, so words queued during the wait don't prolong it.
  const uint64_t target = impl_->queued;
  impl_->appliedCv.wait(lock, [&] { return impl_->applied >= target; });
}

bool Filter::IsClean(std::string_view text) { return impl_->Matches(text).empty(); }

std::optional<Match> Filter::FindFirst(std::string_view text) {
  auto m = impl_->Matches(text);
  if (m.empty()) return std::nullopt;
  return Match{m[0].first, std::string(text.substr(m[0].first, m[0].second))};
}

std::vector<Match> Filter::FindAll(std::string_view text) {
  std::vector<Match> out;
  for (auto& [off, len] : impl_->Matches(text)) out.push_back({off, std::string(text.substr(off, len))});
  return out;
}

std::string Filter::Replace(std::string_view text, std::string_view mask) {
  std::string out;
  size_t pos = 0;
  for (auto& [off, len] : impl_->Matches(text)) {
    out.append(text.substr(pos, off - pos));
    // One mask for each character: two three-byte characters become "**", not six marks.
    for (size_t i = CodePoints(text.substr(off, len)); i > 0; --i) out.append(mask);
    pos = off + len;
  }
  out.append(text.substr(pos));
  return out;
}

bool Filter::Stored(std::string_view word) const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.count(std::string(word)) > 0;
}

size_t Filter::StoreSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.size();
}

}  // namespace filter
