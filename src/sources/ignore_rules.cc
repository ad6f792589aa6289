/*
 * Parses a single ignore pattern by peeling its markers off in a fixed order: trailing white
 * space, then "!", the trailing "/" and the leading "/". What is left is split into components.
 */
#include "sources/ignore_rules.h"

#include "base/text.h"

namespace tq::sources {

std::optional<IgnoreRule> parse_ignore_line(std::string_view line, std::string_view base) {
  // Only trailing white space goes; leading blanks stay part of the pattern
  // and count only for the comment test.
  const std::string_view trimmed = base::trim_unicode_space(line);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '#') return std::nullopt;
  // The view is cut from `line`, not from `trimmed`, so "  a b  " keeps its two leading blanks and
  // gives "  a b".
  std::string_view pattern = line.substr(0, static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size());

  IgnoreRule rule;
  if (pattern.front() == '!') {
    rule.negated = true;
    pattern.remove_prefix(1);
    if (pattern.empty()) return std::nullopt;
  }
  if (pattern.back() == '/') {
    rule.dir_only = true;
    pattern.remove_suffix(1);
    if (pattern.empty()) return std::nullopt;
  }
  if (pattern.front() == '/') {
    rule.anchored = true;
    pattern.remove_prefix(1);
    if (pattern.empty()) return std::nullopt;
  } else {
    // The trailing "/" is already gone here, so "build/" is not anchored while "src/gen" is.
    rule.anchored = pattern.find('/') != std::string_view::npos;
  }
  for (size_t start = 0;;) {
    const size_t slash = pattern.find('/', start);
    rule.components.emplace_back(pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  rule.base = std::string(base);
  return rule;
}

}  // namespace tq::sources
