/*
 * Turns a finished UsageSummary into the report text, working out no figure beyond scaling shares
 * to percent. print_usage_report builds one string: it writes the header and totals itself, then
 * hands that string to tool_lines, error_lines, client_lines and session_lines, which append their
 * sections in that order. Text chosen by clients goes through shown before it is padded, so widths
 * are measured on what is printed. A window without calls ends after the header lines.
 */
#include "usage/usage_report.h"

#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace tq::usage {
namespace {

// Columns are counted in characters, not bytes, so a tool or client name
// outside ASCII lines up like any other.
size_t character_count(std::string_view text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is the two bytes C3 A9
  // and counts as 1. The count is of code points, so a double-width character also counts as 1.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

std::string pad_right(std::string text, size_t width) {
  const size_t length = character_count(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

std::string pad_left(const std::string& text, size_t width) {
  const size_t length = character_count(text);
  return length < width ? std::string(width - length, ' ') + text : text;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  // The size argument bounds the write. A latency at the signed 64-bit limit takes 19 digits, so
  // with the one or two decimals asked for here it fits.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Keeps a figure that could not be worked out ("n/a") apart from one that is zero ("0.00").
std::string fixed_or_na(const std::optional<double>& value, int decimals) {
  return value ? fixed(*value, decimals) : "n/a";
}

// Takes a fraction, not a percentage: 0.125 gives "12.5%".
std::string percent_or_na(const std::optional<double>& fraction) {
  return fraction ? fixed(*fraction * 100.0, 1) + "%" : "n/a";
}

std::string count(uint64_t value) { return std::to_string(value); }

// Names, versions and ids that clients chose: shown as text, so none can
// break a line or drive the terminal.
std::string shown(std::string_view text) { return base::displayable_text(text); }

void tool_lines(std::string& out, const catalogue::UsageSummary& s) {
  out += "\nper tool:\n";
  for (const catalogue::ToolUsage& t : s.tools) {
    out += "  " + pad_right(shown(t.tool), 16) + " " + pad_left(count(t.calls), 6) + " call(s)  " +
           pad_left(fixed_or_na(t.calls_per_session, 2), 6) + "/session  " + pad_left(count(t.sessions), 4) +
           " session(s)  " + pad_left(count(t.errors), 4) + " error(s)  " + pad_left(count(t.degraded), 4) +
           " degraded  " + pad_left(fixed(t.mean_latency_ms, 1), 8) + " ms avg  " +
           pad_left(fixed(t.p50_latency_ms, 1), 8) + " p50  " + pad_left(fixed(t.p95_latency_ms, 1), 8) + " p95\n";
  }
}

void error_lines(std::string& out, const catalogue::UsageSummary& s) {
  if (s.errors.empty()) return;
  out += "\nerrors by code:\n";
  for (const catalogue::ErrorCount& e : s.errors) {
    out += "  " + pad_right(shown(e.tool), 16) + " " + pad_right(shown(e.error_code), 28) + " " + count(e.count) + "\n";
  }
}

void client_lines(std::string& out, const catalogue::UsageSummary& s) {
  // Needs no check for an empty list: print_usage_report returns earlier when there are no calls,
  // and a counted call puts its client in the list.
  out += "\nclients:\n";
  for (const catalogue::ClientUsage& c : s.clients) {
    out += "  " + pad_right(client_label(c.client_name, c.client_version), 40) + " " + count(c.sessions) +
           " session(s), " + count(c.calls) + " call(s)\n";
  }
}

void session_lines(std::string& out, const catalogue::UsageSummary& s) {
  // The list is empty when the summary was asked for zero sessions, even though calls were
  // counted.
  if (s.recent_sessions.empty()) return;
  out += "\nrecent sessions (newest first):\n";
  for (const catalogue::SessionUsage& session : s.recent_sessions) {
    std::string by_tool;
    for (const catalogue::ToolCount& t : session.by_tool) {
      if (!by_tool.empty()) by_tool += ", ";
      by_tool += shown(t.tool) + " x" + count(t.calls);
    }
    out += "  " + shown(session.session_id) + "  " + client_label(session.client_name, session.client_version) + "  " +
           shown(session.first_call) + " \u2192 " + shown(session.last_call) + "  " + count(session.calls) +
           " call(s): " + by_tool + "\n";
  }
}

}  // namespace

// The name is tested first, so a version that came without a name is not shown.
std::string client_label(const std::optional<std::string>& name, const std::optional<std::string>& version) {
  if (!name) return "(unidentified client)";
  if (!version) return shown(*name);
  return shown(*name) + " " + shown(*version);
}

std::string print_usage_report(const catalogue::UsageSummary& s) {
  std::string out = "TavelQuorn tool usage; ";
  out += s.window_start ? "since " + *s.window_start : std::string("all retained history");
  out += "\n" + count(s.total_calls) + " call(s) across " + count(s.sessions) + " session(s)\n";
  // Comes before the return for an empty window, so a window that held nothing but probes still
  // says so.
  if (s.internal_probes > 0) out += "internal probe sessions excluded: " + count(s.internal_probes) + "\n";
  if (s.total_calls == 0) return out + "(nothing recorded in this window)\n";
  out += "sessions with >=1 recall: " + count(s.sessions_with_recall) + " of " + count(s.sessions) + " (" +
         percent_or_na(s.recall_session_share) + ")\n";
  out += "recall empty-result rate: " + percent_or_na(s.recall_empty_rate) + " (" + count(s.recall_empty) +
         " empty of " + count(s.recall_calls) + " recall call(s))\n";
  out += "remember saves per session: " + fixed_or_na(s.remember_saves_per_session, 2) + " (" +
         count(s.remember_saves) + " total)\n";
  out += "errors: " + count(s.error_calls) + "\n";
  tool_lines(out, s);
  error_lines(out, s);
  client_lines(out, s);
  session_lines(out, s);
  return out;
}

}  // namespace tq::usage
