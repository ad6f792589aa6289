// Excel workbooks as text: one "# Sheet <name>" section per sheet holding a
// Markdown table of its non-empty cells (at most 200,000 per sheet). The
// package is read with libzip and its XML with our pull reader: the sheet
// list and relationships, the shared strings (held in one buffer, within a
// cap on their count and bytes), the number formats that make a number a
// date, and each sheet's cells streamed in document order. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace tq::sources {

inline constexpr uint64_t kSheetCellCap = 200000;
inline constexpr uint64_t kMaxSharedStrings = 4000000;

EngineResult<std::string> xlsx_text(std::string_view bytes);

// A cell number as text: whole numbers below 1e15 without decimals, others
// with at most 10 decimals and no trailing zeros.
std::string xlsx_number_text(double value);

}  // namespace tq::sources
