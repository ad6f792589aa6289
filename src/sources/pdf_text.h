// PDF text: one "# Page N" section per page with text, in page order, made
// by poppler. A malformed PDF must not take the daemon down, so the daemon
// side runs poppler in a helper program (tavelquorn_pdf_text) under an
// address-space and a time limit; a helper that crashes, is killed or
// overruns its limits gives the malformed-structure error. The parser itself
// is the helper program's alone (pdf_parser in apps/tavelquorn_pdf_text), so
// no other process links poppler.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace tq::sources {

// The fixed message of a facility breakdown (an abrupt failure while
// parsing, or the helper ending abnormally).
inline constexpr std::string_view kPdfBreakdownMessage =
    "couldn't read .pdf: the PDF text extractor broke down while parsing this file "
    "(unsupported or malformed structure)";

// The text of the PDF's pages, extracted in a helper process.
EngineResult<std::string> extract_pdf_text(std::string_view pdf_bytes);

// Limits of one helper run.
struct PdfHelperLimits {
  uint64_t address_space_bytes = 4ull << 30;
  std::chrono::seconds wall_time{120};
  uint64_t output_cap_bytes = 1ull << 30;
};
// The helper program: TAVELQUORN_PDF_HELPER_BIN, else tavelquorn_pdf_text
// beside this program.
std::filesystem::path pdf_helper_path();
EngineResult<std::string> extract_pdf_text_with_helper(std::string_view pdf_bytes, const std::filesystem::path& helper,
                                                       const PdfHelperLimits& limits);

// Whether the helper applies that limit: every build but an AddressSanitizer
// one, whose shadow memory cannot live under it.
bool pdf_helper_limits_address_space();

}  // namespace tq::sources
