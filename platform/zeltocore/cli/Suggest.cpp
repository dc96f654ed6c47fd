// Suggest.cpp: close keys by edit distance.
#include "Suggest.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "Text.h"

namespace zelto::cli {

namespace {

// Edit distance of a and b in bytes, or more than `limit` once it is sure to be.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  // Each edit changes the length by at most one, so a larger difference in length already exceeds
  // the limit.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's cell at j - 1, since row[j - 1] has been overwritten by the time
    // cell j needs it.
    size_t diagonal = row[0];
    row[0] = i;
    size_t best = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
      best = std::min(best, row[j]);
    }
    // The smallest cell of a row never drops in later rows, so the distance cannot come back
    // within the limit.
    if (best > limit) return limit + 1;
  }
  return row[b.size()];
}

}  // namespace

std::string DidYouMean(ZELTO_Inst inst, const std::string& key) {
  constexpr size_t kLimit = 2;
  std::vector<std::pair<size_t, std::string>> close;
  for (const zelto::EntryInfo& e : zelto::GetEntries(inst, "")) {
    const size_t d = EditDistance(key, e.name, kLimit);
    // One edit needs a key of at least 5 bytes and two need 9; otherwise a very short key would
    // match unrelated ones.
    if (d <= kLimit && d * 4 < key.size()) close.emplace_back(d, e.name);
  }
  if (close.empty()) return {};
  // Sorts by distance, then by name, so the cut to three keeps the closest.
  std::sort(close.begin(), close.end());
  if (close.size() > 3) close.resize(3);
  std::string text = "; did you mean ";
  for (size_t i = 0; i < close.size(); ++i) {
    if (i > 0) text += i + 1 == close.size() ? " or " : ", ";
    text += Printable(close[i].second);
  }
  return text + "?";
}

}  // namespace zelto::cli
