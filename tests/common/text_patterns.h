// Regular expressions (ECMAScript, as std::regex reads them) over test
// output. std::regex instantiates seconds of code in every unit that names
// it, so the tests reach it only through these functions, compiled once in
// text_patterns.cc.
#pragma once

#include <string>
#include <vector>

namespace tq::testing {

// Whether the whole of `text` matches.
bool pattern_matches(const std::string& text, const std::string& pattern);

// The first match in `text`: the whole match, then each group ("" for a
// group that took no part); empty when nothing matches.
std::vector<std::string> pattern_search(const std::string& text, const std::string& pattern);

// Every match in `text` in order, each as pattern_search gives one.
std::vector<std::vector<std::string>> pattern_search_all(const std::string& text, const std::string& pattern);

// `text` with every match replaced by `replacement` ($1 and the like name groups).
std::string pattern_replace(const std::string& text, const std::string& pattern, const std::string& replacement);

}  // namespace tq::testing
