/*
 * Turns the argument words into a record that tells the caller to print something, to stop, or
 * which model to load. The first check that settles the matter returns at once and leaves the
 * later fields at their defaults. Options are looked up by name, so their order is free and
 * unknown words are ignored. A bad tier or thread count is no usage error: the tier becomes
 * Default and the thread count stays unset.
 */
#include "worker_command_line.h"

#include <limits>

namespace tq::worker {

namespace {

// The argument after the first occurrence of `option`; none when the option
// is absent or is the last argument.
std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& option) {
  // The value is taken as it stands, even when it looks like an option: "--kind --model x" gives
  // the kind "--model", which the parser then refuses as unknown.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_thread_count(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the next multiplication by 10 stays far inside 64 bits. The
    // bound is one above the 32-bit maximum because -2147483648 is in range; a positive 2147483648
    // passes here and is refused below.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return std::nullopt;
  if (value <= 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

WorkerCommandLine parse_worker_command_line(const std::vector<std::string>& args) {
  WorkerCommandLine line;
  if (!args.empty() && args[0] == "--version") {
    line.version = true;
    return line;
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    line.help = true;
    return line;
  }
  const std::optional<std::string> kind = option_value(args, "--kind");
  const std::optional<std::string> model = option_value(args, "--model");
  if (!kind || !model) {
    line.usage_error = true;
    return line;
  }
  if (*kind == "embedder") {
    line.kind = WorkerKind::Embedder;
  } else if (*kind == "reranker") {
    line.kind = WorkerKind::Reranker;
  } else if (*kind == "reasoning") {
    line.kind = WorkerKind::Reasoning;
  } else {
    line.usage_error = true;
    return line;
  }
  line.model_path = *model;
  const std::optional<std::string> tier = option_value(args, "--tier");
  if (tier && *tier == "high") line.tier = models::ReasoningTier::High;
  else if (tier && *tier == "minimal") line.tier = models::ReasoningTier::Minimal;
  else line.tier = models::ReasoningTier::Default;
  if (const std::optional<std::string> threads = option_value(args, "--threads")) {
    line.threads = parse_thread_count(*threads);
  }
  return line;
}

}  // namespace tq::worker
