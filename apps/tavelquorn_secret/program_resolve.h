// A program word turned into the program file that is run and named in the
// key list's grants: a word with a "/" names the file itself, any other
// word is looked up in PATH. The file's canonical path is its name, so two
// spellings of one file are one program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::secret_tool {

struct ResolvedProgram {
  std::filesystem::path path;  // what is run
  std::string text;            // how grants name it: the same path as text
};

// Refused with "couldn't find a program called <word>". A path that is not
// valid text is refused as well: its text could not tell it from another
// program, and a grant must name one program only.
Result<ResolvedProgram, std::string> resolve_program(std::string_view word);

}  // namespace tq::secret_tool
