/*
 * Turns raw tool arguments into checked values, or into errors worded for the caller to act on.
 * Each check stands alone and keeps no state, so a handler can run them in the order it likes and
 * return the first error. Text arguments are mostly trimmed, matched against fixed words or
 * parsed, while the path checks first resolve symbolic links so that folders are compared by where
 * they really are. Small private helpers at the top share the wording of errors and the formatting
 * of rejected values. The last functions go the other way, producing encoded text, a schema,
 * default words and the engine's form of a scope.
 */
#include "handlers/arg_checks.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.h"
#include "base/time.h"
#include "handlers/engine_error_map.h"
#include "mcp/tool_error.h"
#include "mcp/unicode_text.h"

namespace tq::handlers {
namespace {

mcp::RpcError key_error(std::string_view why) {
  return mcp::tool_error(mcp::kInvalidParams, mcp::ToolErrorCode::kInvalidKey, "not a valid key: " + std::string(why));
}

bool is_blank(std::string_view s) { return base::trim_unicode_space(s).empty(); }

// Shortest decimal text that reads back to the same float, never in
// exponent form ("2", "1.5", "-0.25").
std::string shortest_float_text(float v) {
  // Handled by hand so the wording of these values is fixed here; the conversion below then sees
  // finite numbers only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation makes extreme floats long: the largest has 39 digits and the smallest about 47
  // characters, so both fit.
  char buf[128];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string date_error_text(std::string_view name, std::string_view value) {
  return std::string(name) +
         " must be a date (YYYY-MM-DD, taken as midnight UTC) or an RFC 3339 timestamp such as "
         "2026-10-20T14:30:00Z, got " +
         base::debug_quoted(value) + "; next: fix the value or omit the field";
}

}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

mcp::RpcResult<ObjectKey> parse_object_key(std::string_view text) {
  auto parsed = ObjectKey::parse_checked(text);
  if (!parsed.ok()) return make_err(key_error(ulid_parse_error_text(parsed.error())));
  // The parser reads Crockford's aliases (I, L as 1; O as 0); a key named
  // through one would be a second spelling of the same memory.
  if (!base::equals_ignore_ascii_case(parsed->to_string(), text)) return make_err(key_error("not canonical"));
  return std::move(parsed).value();
}

std::string format_object_key(const ObjectKey& key) { return key.to_string(); }

// Gives back an owned copy of the trimmed text, so the result stays valid after the caller's
// buffer is gone; "  a b " becomes "a b", with inner spaces kept.
mcp::RpcResult<std::string> require_non_blank(std::string_view name, std::string_view text) {
  std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) {
    return make_err(mcp::tool_error(mcp::kInvalidParams, mcp::ToolErrorCode::kEmptyText,
                                    std::string(name) + " must not be empty or whitespace-only"));
  }
  return std::string(trimmed);
}

// Stops at the first blank tag. The tags themselves are not trimmed or changed, an empty list
// passes, and the `true` in the result carries no information beyond success.
mcp::RpcResult<bool> validate_tags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (is_blank(tag)) {
      return make_err(mcp::tool_error(mcp::kInvalidParams, mcp::ToolErrorCode::kInvalidTag,
                                      "tags must not be empty or whitespace-only"));
    }
  }
  return true;
}

mcp::RpcResult<bool> validate_filter_tags(const std::vector<std::string>& tags) {
  // Leaves with the blank-tag error if there is one, so the reserved marker is looked for only in
  // lists that passed.
  TQ_TRY(validate_tags(tags));
  for (const std::string& tag : tags) {
    if (tag == "redacted:secret") {
      return make_err(mcp::invalid_params_error(
          "\"redacted:secret\" is a reserved marker and cannot be used as a tag filter. next: filter by another "
          "tag, or read diagnostics for per-connector redaction counts."));
    }
  }
  return true;
}

// Both bounds are inclusive, and an accepted value comes back unchanged. The error repeats the
// bounds and the value, so a caller can correct it without looking them up.
mcp::RpcResult<uint64_t> check_range(std::string_view name, uint64_t value, uint64_t lower, uint64_t upper) {
  if (value < lower || value > upper) {
    return make_err(mcp::invalid_params_error(std::string(name) + " must be between " + std::to_string(lower) +
                                              " and " + std::to_string(upper) + ", got " + std::to_string(value)));
  }
  return value;
}

mcp::RpcResult<uint64_t> check_limit(std::string_view name, uint64_t value) { return check_range(name, value, 1, 50); }

mcp::RpcResult<bool> check_similar_min_relevance(std::optional<float> value) {
  if (!value) return true;
  // Written as "not inside the range" because every comparison with NaN is false: NaN is refused
  // here, while a test for `< 0 || > 1` would let it through.
  if (!(*value >= 0.0f && *value <= 1.0f)) {
    return make_err(mcp::invalid_params_error("similar_min_relevance is " + shortest_float_text(*value) +
                                              ", outside 0.0..=1.0; pass a value between 0.0 and 1.0, or omit it to "
                                              "keep every similar entry"));
  }
  return true;
}

// Words are matched exactly, case included. "connector:notes" gives kConnector with the id
// "notes"; whether such a connector exists isn't checked here.
mcp::RpcResult<Scope> parse_scope(std::string_view text) {
  if (text == "all") return Scope{Scope::Kind::kAll, {}};
  if (text == "user") return Scope{Scope::Kind::kUser, {}};
  if (text == "connectors") return Scope{Scope::Kind::kConnectors, {}};
  constexpr std::string_view kPrefix = "connector:";
  // The strict `>` demands at least one character after the prefix, so a bare "connector:" falls
  // through to the error instead of giving an empty id.
  if (text.size() > kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) {
    return Scope{Scope::Kind::kConnector, std::string(text.substr(kPrefix.size()))};
  }
  return make_err(mcp::tool_error(mcp::kInvalidParams, mcp::ToolErrorCode::kInvalidScope,
                                  "invalid scope " + base::debug_quoted(text) +
                                      ": expected \"all\", \"user\", \"connectors\", or \"connector:<id>\""));
}

std::string scope_debug_text(const Scope& scope) {
  switch (scope.kind) {
    case Scope::Kind::kAll: return "All";
    case Scope::Kind::kUser: return "User";
    case Scope::Kind::kConnectors: return "Connectors";
    case Scope::Kind::kConnector: return "Connector(" + base::debug_quoted(scope.connector_id) + ")";
  }
  // Reached only if `kind` holds a value outside the enum; the switch has no default, so compilers
  // can warn when a new kind is left out.
  return "All";
}

mcp::RpcResult<ForgetMode> parse_forget_mode(const std::optional<std::string>& mode) {
  if (!mode || *mode == "revert") return ForgetMode::kRevert;
  if (*mode == "chain") return ForgetMode::kChain;
  if (*mode == "object") return ForgetMode::kObject;
  return make_err(mcp::tool_error(mcp::kInvalidParams, mcp::ToolErrorCode::kInvalidForgetMode,
                                  "invalid forget mode " + base::debug_quoted(*mode) +
                                      ": expected \"revert\", \"chain\", or \"object\""));
}

// Checks in a fixed order, each date, then the pair, then the types, and returns the first error.
// An absent date leaves its bound unset, and an empty type list leaves the types empty.
mcp::RpcResult<DateFilters> validate_date_filters(const std::vector<std::string>& object_types,
                                                  const std::optional<std::string>& created_after,
                                                  const std::optional<std::string>& created_before) {
  DateFilters out;
  if (created_after) {
    out.created_after = base::parse_date_or_rfc3339(*created_after);
    if (!out.created_after) {
      return make_err(mcp::invalid_params_error(date_error_text("created_after", *created_after)));
    }
  }
  if (created_before) {
    out.created_before = base::parse_date_or_rfc3339(*created_before);
    if (!out.created_before) {
      return make_err(mcp::invalid_params_error(date_error_text("created_before", *created_before)));
    }
  }
  // Equal bounds are refused as well: "2026-10-20" given for both is the same midnight twice. With
  // just one bound set there is nothing to compare.
  if (out.created_after && out.created_before && *out.created_after >= *out.created_before) {
    return make_err(mcp::invalid_params_error(
        "created_after must be earlier than created_before; next: swap or widen the two dates"));
  }
  for (const std::string& type : object_types) {
    std::string_view trimmed = base::trim_unicode_space(type);
    if (trimmed.empty()) {
      return make_err(mcp::invalid_params_error(
          "object_type must not be empty or whitespace-only; next: pass a type such as \"decision\" or omit the "
          "field"));
    }
    // Stored trimmed and in lower case, so " Decision " is kept as "decision"; order and
    // duplicates stay as given.
    out.object_types.push_back(mcp::lower_case_full(trimmed));
  }
  return out;
}

// Needed because `canonical` fails on a path that doesn't exist yet. If only /data exists,
// /data/new/sub is peeled to /data with the tail {sub, new}, then rebuilt on the canonical form of
// /data.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  std::vector<std::filesystem::path> tail;
  std::filesystem::path current = path;
  while (true) {
    // Ends the loop when nothing more can be peeled off, for instance at a root, which is its own
    // parent; without it the loop would never finish. The path is then returned as it was given.
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) return path;
    tail.push_back(current.filename());
    current = current.parent_path();
    canonical = std::filesystem::canonical(current, ec);
    if (!ec) {
      // The tail was collected deepest part first, so it is walked backwards to restore the order.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) canonical /= *it;
      return canonical;
    }
  }
}

std::optional<std::string> check_backup_destination(const std::filesystem::path& destination,
                                                    const std::optional<std::filesystem::path>& store_dir,
                                                    const std::optional<std::filesystem::path>& backup_dir) {
  bool has_parent_part = false;
  for (const auto& part : destination) {
    // Compares whole components, so a folder called "a..b" is accepted. This must come before the
    // prefix tests: the lenient form appends missing parts as text, and a `..` among them could
    // make a path appear to lie somewhere it doesn't.
    if (part == "..") has_parent_part = true;
  }
  if (!destination.is_absolute() || has_parent_part) {
    return "the backup destination must be an absolute folder path without `..` parts. next: pass the full path of "
           "the folder to back up into.";
  }
  const std::filesystem::path dest = canonicalize_lenient(destination);
  // Both sides go through the same canonicalisation, so a link into the store is recognised. The
  // store folder itself is refused too, since a path starts with itself; for the same reason the
  // backup folder itself is accepted below.
  if (store_dir && path_starts_with(dest, canonicalize_lenient(*store_dir))) {
    return "the backup destination is inside the store being backed up. next: pick a folder outside the store.";
  }
  if (backup_dir && !path_starts_with(dest, canonicalize_lenient(*backup_dir))) {
    return "the backup destination is outside the configured backup folder. next: pick a folder inside it, or "
           "change the backup folder in TavelQuorn settings.";
  }
  return std::nullopt;
}

// Peels an address down to its name. With the domain "d.test", "Maple-Kitchen.d.test/" loses the
// slash, then ".d.test", and comes out as "maple-kitchen".
mcp::RpcResult<std::string> site_url_for(std::string_view name, std::string_view text, std::string_view site_domain) {
  std::string_view s = base::trim_unicode_space(text);
  constexpr std::string_view kHttps = "https://";
  while (s.substr(0, kHttps.size()) == kHttps) s.remove_prefix(kHttps.size());
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The leading dot keeps a name that merely ends in the domain's letters from being cut.
  const std::string suffix = "." + std::string(site_domain);
  // An empty domain is skipped, because the suffix would then be a lone "." and would strip
  // trailing dots.
  while (!site_domain.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
    s.remove_suffix(suffix.size());
  }
  const std::string lowered = base::ascii_lower(s);
  bool ok = !lowered.empty() && lowered.size() <= 63;
  for (char c : lowered) {
    // Dots and slashes fail here, so leftovers of a deeper address or a path are refused rather
    // than shortened to something else.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  }
  if (!ok) {
    return make_err(mcp::invalid_params_error(std::string(name) +
                                              " must be a site's address name, like maple-kitchen (see live_sites)"));
  }
  return lowered;
}

// Works byte by byte, so each byte of a UTF-8 character gets its own escape: a space becomes "%20"
// and é becomes "%C3%A9". A slash is escaped too, so encode segments one at a time, not a joined
// path.
std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative `char` shifted right would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

mcp::Json string_or_list_schema() {
  mcp::Json string_type = mcp::Json::object();
  string_type["type"] = "string";
  mcp::Json array_type = mcp::Json::object();
  array_type["type"] = "array";
  array_type["items"] = string_type;
  mcp::Json schema = mcp::Json::object();
  schema["anyOf"] = mcp::Json::array({string_type, array_type});
  return schema;
}

std::string default_scope() { return "all"; }
std::string default_partition_scope() { return "current"; }
std::string default_auto() { return "auto"; }

// Maps the parsed scope to the engine's types; only a single connector carries its id along. kAll
// leaves the switch and shares the final return with out-of-range values.
engine::RecallScope recall_scope_of(const Scope& scope) {
  switch (scope.kind) {
    case Scope::Kind::kUser:
      return engine::ScopeUser{};
    case Scope::Kind::kConnectors:
      return engine::ScopeConnectors{};
    case Scope::Kind::kConnector:
      return engine::ScopeConnector{scope.connector_id};
    case Scope::Kind::kAll:
      break;
  }
  return engine::ScopeAll{};
}

}  // namespace tq::handlers
