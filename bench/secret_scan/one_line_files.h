// Files that minifiers and site generators write as one long line, with the
// same bytes cut into lines for comparison: a sitemap, an Atom feed, a
// minified script, JSON data and a source map. Deterministic. Header of the
// secret scan benchmark only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tq::bench {

struct OneLineFile {
  std::string name;
  std::string one_line;  // no line feed at all
  std::string in_lines;  // the same bytes with a line feed between records
};

// Each file at least `bytes` long.
std::vector<OneLineFile> generate_one_line_files(size_t bytes);

}  // namespace tq::bench
