// How the admin tool writes a result line: to standard output, flushed at
// once, so that a command's progress shows before a long wait and lines
// stay in order with the child programs' own output.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace tq::admin {

inline void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A JSON answer, indented by two spaces. Texts taken from paths and files
// may hold bytes that are not UTF-8; each such sequence is shown as U+FFFD,
// as every JSON writer of this system shows it, so the output is always
// valid JSON.
inline void print_json(const nlohmann::ordered_json& value) {
  print_line(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tq::admin
