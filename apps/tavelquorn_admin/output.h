// How the admin tool writes a result line: to standard output, flushed at
// once, so that a command's progress shows before a long wait and lines
// stay in order with the child programs' own output.
#pragma once

#include <cstdio>
#include <string>

namespace tq::admin {

inline void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace tq::admin
