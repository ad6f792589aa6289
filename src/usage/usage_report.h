// The plain-text report of a usage summary, as the report program prints
// it: a header with the window, the totals, then per tool, per error code,
// per client and per recent session. Pure functions over the summary; the
// figures themselves all come from UsageLog::summary.
#pragma once

#include <optional>
#include <string>

#include "catalogue/usage_records.h"

namespace tq::usage {

// "(unidentified client)" without a name, the name alone without a
// version, otherwise the name, a blank and the version; both shown as
// text (base::displayable_text), as the client chose them.
std::string client_label(const std::optional<std::string>& name, const std::optional<std::string>& version);

// The whole report, every line ended by a line feed. Lists keep the
// summary's order; absent figures show as "n/a".
std::string print_usage_report(const catalogue::UsageSummary& summary);

}  // namespace tq::usage
