#include "recall_reclaim.h"

#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "admin_session.h"
#include "base/text.h"
#include "daemon_client/admin_request.h"
#include "output.h"
#include "platform/store_naming.h"

namespace tq::admin {
namespace {

using daemon_client::Json;

std::string text_or(const Json& hit, const char* key, std::string fallback) {
  auto found = hit.find(key);
  return found != hit.end() && found->is_string() ? found->get<std::string>() : fallback;
}

uint64_t count_or_zero(const Json& result, const char* key) {
  auto found = result.find(key);
  if (found == result.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  const int64_t value = found->get<int64_t>();
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// The first `limit` characters (Unicode scalar values) of UTF-8 text, and
// whether any were left out.
std::pair<std::string, bool> first_characters(const std::string& text, size_t limit) {
  const std::string_view shown = base::utf8_prefix(text, limit);
  return {std::string(shown), shown.size() < text.size()};
}

const Json& hits_of(const Json& result) {
  static const Json kNoHits = Json::array();
  if (!result.is_object()) return kNoHits;
  auto hits = result.find("hits");
  return hits != result.end() && hits->is_array() ? *hits : kNoHits;
}

}  // namespace

std::string recall_hits_text(const Json& result) {
  std::string out;
  size_t number = 0;
  for (const Json& hit : hits_of(result)) {
    ++number;
    const Json& h = hit.is_object() ? hit : Json::object();
    auto relevance_at = h.find("relevance");
    const double relevance =
        relevance_at != h.end() && relevance_at->is_number() ? relevance_at->get<double>() : 0.0;
    // Names and texts come from anywhere (a synced file, a partition name
    // with any character): each is shown whole, its control characters
    // escaped, so none can cut the output short or drive the terminal.
    out += fmt::format("{}. [{}] relevance {:.2f}  key {}\n", number,
                       base::displayable_text(text_or(h, "partition", "?")), relevance,
                       base::displayable_text(text_or(h, "key", "?")));
    auto source = h.find("source_uri");
    if (source != h.end() && source->is_string()) {
      out += "   from " + base::displayable_escaped_text(source->get<std::string>()) + "\n";
    }
    const auto [shown, cut] = first_characters(text_or(h, "text", ""), kRecallTextShown);
    size_t start = 0;
    while (start < shown.size()) {
      size_t end = shown.find('\n', start);
      std::string line = shown.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      out += "   " + base::displayable_text(line) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (cut) out += "   ... (cut here; the full text is in the app or via export)\n";
    out += "\n";
  }
  return out;
}

Result<int, std::string> recall_command(const fs::path& store, const RecallCommand& recall) {
  std::error_code ec;
  (void)fs::status(store, ec);
  if (ec || !fs::exists(store, ec)) return make_err("no TavelQuorn data at " + store.string() + "; nothing to search");
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + canonical.error().message);
  auto result = run_recall(canonical.value(), recall.query, recall.k, recall.partition);
  if (!result.ok()) return make_err(std::move(result).error());
  const Json& hits = hits_of(result.value());
  if (recall.json) {
    print_json(Json{{"hits", hits}});
    return hits.empty() ? 4 : 0;
  }
  if (hits.empty()) {
    std::fputs("No matching memories.\n", stdout);
    return 4;
  }
  const std::string text = recall_hits_text(result.value());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

Status<std::string> reclaim_command(const fs::path& store, bool include_memories) {
  const Json params = Json{{"include_memories", include_memories}};
  auto result = daemon_client::admin_call_with_timeout(store, "tavelquorn/reclaim_forgotten", params, kReclaimLimit);
  if (!result.ok()) return make_err(std::move(result).error());
  const Json& r = result.value().is_object() ? result.value() : Json::object();
  std::fputs((text_or(r, "message", "Done.") + "\n").c_str(), stdout);
  std::fputs(fmt::format("Forgotten content before: {} bytes, after: {} bytes.\n",
                         count_or_zero(r, "forgotten_content_bytes_before"),
                         count_or_zero(r, "forgotten_content_bytes_after"))
                 .c_str(),
             stdout);
  const uint64_t remaining = count_or_zero(r, "forgotten_memory_content_bytes_after");
  if (!include_memories && remaining > 0) {
    std::fputs(fmt::format("{} bytes of forgotten memories remain inside their undo window; run with "
                           "--include-memories --yes to purge them too.\n",
                           remaining)
                   .c_str(),
               stdout);
  }
  return {};
}

}  // namespace tq::admin
