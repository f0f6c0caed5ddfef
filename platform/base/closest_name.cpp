#include "platform/base/closest_name.h"

#include <algorithm>
#include <cstddef>

namespace base {
namespace {

std::string Folded(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Optimal string alignment distance; names are short (keys), so a full table is fine.
size_t Distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string> ClosestName(std::string_view name, const std::vector<std::string_view>& candidates) {
  // Keys are short; a pasted paragraph is nobody's misspelt key and is not worth a table.
  constexpr size_t kLongest = 64;
  const std::string folded = Folded(name);
  if (folded.empty() || folded.size() > kLongest) return std::nullopt;
  const size_t allowed = folded.size() <= 4 ? 1 : folded.size() <= 8 ? 2 : 3;
  std::optional<std::string> best;
  size_t bestDistance = allowed + 1;
  for (std::string_view c : candidates) {
    const std::string fc = Folded(c);
    if (fc.size() > kLongest) continue;
    const size_t gap = fc.size() > folded.size() ? fc.size() - folded.size() : folded.size() - fc.size();
    // A key written out longer or cut short ("password" for "pass") is as plain a slip as a
    // typo, however many letters it adds.
    const std::string& shorter = fc.size() < folded.size() ? fc : folded;
    const std::string& longer = fc.size() < folded.size() ? folded : fc;
    const bool extends = shorter.size() >= 3 && longer.compare(0, shorter.size(), shorter) == 0;
    if (!extends && gap >= bestDistance) continue;
    const size_t dist = extends ? std::min<size_t>(1, gap) : Distance(folded, fc);
    if (dist < bestDistance) {
      bestDistance = dist;
      best = std::string(c);
    }
  }
  return best;
}

}  // namespace base
