// The PDF parser, which only the helper process runs: poppler reads the
// bytes in this process, so a malformed file can take down nothing else.
// The text is one "# Page N" section per page with text, in page order; a
// page poppler cannot read is "[unreadable]", and an abrupt failure while
// parsing gives the malformed-structure error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace tq::sources {

// The text of the PDF's pages, read in this process: for the helper
// program and for the tests and benchmarks of the parser.
EngineResult<std::string> extract_pdf_text_in_process(std::string_view pdf_bytes);

// The helper program's body: reads a PDF on standard input, applies the
// address-space limit given in `address_space_bytes`, writes "T" and the
// text or "E" and the error message on standard output. Returns the exit code.
int run_pdf_text_helper(uint64_t address_space_bytes);

}  // namespace tq::sources
