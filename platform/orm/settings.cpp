/*
 * Splits a settings text such as "column:title;unique" into an ordered list of items, answers
 * lookups on it, and derives snake-case column names from field names. Parse stores keys in lower
 * case while Has and Get compare exactly, so callers must ask with lower-case keys.
 */
#include "platform/orm/settings.h"

#include <cctype>

namespace orm {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

Settings Settings::Parse(std::string_view text) {
  Settings s;
  while (true) {
    size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    if (!TrimBlanks(item).empty()) {
      SettingItem out;
      // Only the first colon splits, so "default:12:30" has the value "12:30". The value keeps its
      // blanks; callers trim where they need to.
      size_t colon = item.find(':');
      out.key = Lower(TrimBlanks(item.substr(0, colon)));
      if (colon == std::string_view::npos) {
        out.flag = true;
      } else {
        out.value = std::string(item.substr(colon + 1));
      }
      s.items_.push_back(std::move(out));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return s;
}

bool Settings::Has(std::string_view key) const {
  for (const SettingItem& item : items_) {
    if (item.key == key) return true;
  }
  return false;
}

std::optional<std::string> Settings::Get(std::string_view key) const {
  std::optional<std::string> found;
  for (const SettingItem& item : items_) {
    // The last item with a value wins; a later bare flag of the same key does not erase it.
    if (item.key == key && !item.flag) found = item.value;
  }
  return found;
}

// Only ASCII capitals are changed; other bytes are copied as they are. UserName gives user_name.
std::string ColumnName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!IsUpper(c)) {
      out.push_back(c);
      continue;
    }
    const char prev = i > 0 ? name[i - 1] : '\0';
    const char next = i + 1 < n ? name[i + 1] : '\0';
    // A lower-case letter or digit before an upper-case one ends the previous word. Inside a
    // run of capitals, the last capital starts a new word when a lower-case letter follows
    // (CDKCode -> CDK + Code), except for a plural "s" that ends the run's word (IDs).
    bool startsWord = false;
    if (i > 0 && prev != '_') {
      if (IsLower(prev) || std::isdigit(static_cast<unsigned char>(prev))) {
        startsWord = true;
      } else if (IsUpper(prev) && IsLower(next)) {
        const char after = i + 2 < n ? name[i + 2] : '\0';
        // The "s" counts as a plural only if no lower-case letter follows it: UserIDs gives
        // user_ids, but in CDKsync the K starts a word, giving cd_ksync.
        const bool pluralOfRun = next == 's' && !IsLower(after);
        startsWord = !pluralOfRun;
      }
    }
    if (startsWord) out.push_back('_');
    out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

}  // namespace orm
