// The one unit of the tests that compiles std::regex (text_patterns.h).
#include "common/text_patterns.h"

#include <regex>

namespace tq::testing {
namespace {

// Compiles the given pattern anew on each call and hands back plain strings instead of match
// objects. A match only points into the searched text, so groups_of copies its groups out and
// results outlive that text.
std::vector<std::string> groups_of(const std::smatch& match) {
  std::vector<std::string> groups;
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

}  // namespace

bool pattern_matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::vector<std::string> pattern_search(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return {};
  return groups_of(match);
}

std::vector<std::vector<std::string>> pattern_search_all(const std::string& text, const std::string& pattern) {
  // Each iterator keeps a pointer to this regex, so it needs a name and must outlive the loop.
  const std::regex compiled(pattern);
  std::vector<std::vector<std::string>> matches;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled); it != std::sregex_iterator(); ++it)
    matches.push_back(groups_of(*it));
  return matches;
}

std::string pattern_replace(const std::string& text, const std::string& pattern, const std::string& replacement) {
  return std::regex_replace(text, std::regex(pattern), replacement);
}

}  // namespace tq::testing
