/*
 * Looks up words by index and indexes by word, both through one table built on first use. The
 * table holds views into the list's text, not copies.
 */
#include <algorithm>
#include <vector>

#include "account/bip39_english.h"

namespace tq::account {

namespace {

// The words split once; the list is sorted, so lookups search it.
const std::vector<std::string_view>& words() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out;
    out.reserve(kBip39WordCount);
    std::string_view rest = kBip39EnglishText;
    while (!rest.empty()) {
      // A last word without a line feed is still taken, and the loop then ends.
      const size_t end = rest.find('\n');
      out.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return out;
  }();
  return list;
}

}  // namespace

// An index past the end throws std::out_of_range.
std::string_view bip39_word(size_t index) { return words().at(index); }

std::optional<size_t> bip39_index(std::string_view word) {
  const auto& list = words();
  const auto it = std::lower_bound(list.begin(), list.end(), word);
  // lower_bound gives the first word not less than the one sought, so equality must still be
  // tested.
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<size_t>(it - list.begin());
}

}  // namespace tq::account
