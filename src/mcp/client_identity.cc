/*
 * Keeps the list of clients seen and the digests of client tokens, and stores both as one JSON
 * file in the store folder. observe looks a caller up by name and program, then refreshes the
 * match or adds a pending entry within rate and size limits; set_decision later changes such
 * entries. Changes stay in memory until a save. At start an unusable file is set aside or, failing
 * that, SharedClientIdentity refuses to save over it.
 */
#include "mcp/client_identity.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/constant_time.h"
#include "base/log.h"
#include "base/random.h"
#include "mcp/client_names.h"
#include "records/json/json_error.h"

namespace tq::mcp {
namespace {

// Ten minutes in milliseconds, the span in which a new entry counts against the limits on new
// clients.
constexpr uint64_t kNewClientWindowMs = 600000;
constexpr size_t kPendingPerProgram = 5;
constexpr size_t kPendingOverall = 20;
constexpr size_t kRelayPerWindow = 10;
constexpr size_t kRelayKept = 64;
// Not a hard cap: only pending entries are dropped to keep to it, so a list of decided clients can
// grow past it.
constexpr size_t kKnownKept = 200;
constexpr std::string_view kRelayProgram = "relay";

bool within_window(const KnownClient& c, uint64_t now) {
  // A first-seen time later than `now`, as after the clock was set back, counts as age 0 instead
  // of wrapping to a huge unsigned value. An entry exactly 600000 ms old is outside the window.
  const uint64_t age = now > c.first_seen_unix_ms ? now - c.first_seen_unix_ms : 0;
  return age < kNewClientWindowMs;
}

bool is_relay(const KnownClient& c) { return c.host_exe && *c.host_exe == kRelayProgram; }

// Removes the least recently seen client that `eligible` admits (the
// earliest in the list among equals); false when none is eligible.
template <typename Pred>
bool evict_least_recent(std::vector<KnownClient>& known, Pred eligible) {
  std::optional<size_t> victim;
  for (size_t i = 0; i < known.size(); ++i) {
    if (!eligible(i)) continue;
    if (!victim || known[i].last_seen_unix_ms < known[*victim].last_seen_unix_ms) victim = i;
  }
  if (!victim) return false;
  known.erase(known.begin() + static_cast<std::ptrdiff_t>(*victim));
  return true;
}

}  // namespace

Result<ClientIdentitySettings, std::string> ClientIdentitySettings::from_json_text(std::string_view text) {
  auto read = records::read_client_identity_text(text);
  if (!read.ok()) return make_err(read.error().to_string());
  return ClientIdentitySettings(std::move(read).value());
}


std::optional<Decision> decision_from_name(std::string_view name) {
  if (name == "pending") return Decision::kPending;
  if (name == "allowed") return Decision::kAllowed;
  if (name == "blocked") return Decision::kBlocked;
  return std::nullopt;
}

// An exact pair of name and program wins; failing that, an entry stored without a program matches.
// A caller whose program is unknown first meets a blocked entry of its name: with `editor` blocked
// for one program and allowed without one, it gets the blocked entry.
std::optional<size_t> find_known_client(const std::vector<KnownClient>& known, std::string_view name,
                                        const std::optional<std::string>& host_exe) {
  if (host_exe) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (known[i].name == name && known[i].host_exe == host_exe) return i;
    }
  } else {
    for (size_t i = 0; i < known.size(); ++i) {
      if (known[i].name == name && known[i].decision == Decision::kBlocked) return i;
    }
  }
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i].name == name && !known[i].host_exe) return i;
  }
  return std::nullopt;
}

ObserveOutcome ClientIdentitySettings::observe(std::string_view name, const std::optional<std::string>& host_exe,
                                               uint64_t now) {
  if (auto found = find_known_client(known, name, host_exe)) {
    KnownClient& client = known[*found];
    client.last_seen_unix_ms = now;
    // A match on an entry without a program ties that entry to this program, so a later caller of
    // the same name from a different program no longer finds it.
    if (host_exe) client.host_exe = host_exe;
    return client.decision == Decision::kBlocked ? ObserveOutcome::kBlocked : ObserveOutcome::kKnown;
  }
  if (host_exe && *host_exe == kRelayProgram) {
    const size_t recent_relays =
        std::count_if(known.begin(), known.end(), [&](const KnownClient& c) { return is_relay(c) && within_window(c, now); });
    if (recent_relays >= kRelayPerWindow) return ObserveOutcome::kRefused;
    // Trims to 63 so that the new entry makes 64. Blocked relay entries are kept, since a
    // forgotten one could come back as pending; when no other kind is left the loop must stop, and
    // the limit is exceeded.
    while (std::count_if(known.begin(), known.end(), is_relay) >= static_cast<std::ptrdiff_t>(kRelayKept)) {
      const bool removed = evict_least_recent(
          known, [&](size_t i) { return is_relay(known[i]) && known[i].decision != Decision::kBlocked; });
      if (!removed) break;
    }
  } else {
    // Absent programs compare equal, so callers whose program is unknown share one allowance of 5
    // recent pending entries.
    const size_t same_program = std::count_if(known.begin(), known.end(), [&](const KnownClient& c) {
      return c.decision == Decision::kPending && within_window(c, now) && c.host_exe == host_exe;
    });
    if (same_program >= kPendingPerProgram) return ObserveOutcome::kRefused;
    const size_t pending = std::count_if(known.begin(), known.end(), [&](const KnownClient& c) {
      return c.decision == Decision::kPending && within_window(c, now);
    });
    if (pending >= kPendingOverall) return ObserveOutcome::kRefused;
  }
  const bool was_full = known.size() >= kKnownKept;
  known.push_back(KnownClient{std::string(name), host_exe, now, now, Decision::kPending, std::nullopt});
  if (was_full) {
    const size_t added = known.size() - 1;
    // The new entry is shielded by its index. When the other 200 are all decided, it is the only
    // pending one and would otherwise be removed at once; instead nothing is evicted and the list
    // holds 201.
    evict_least_recent(known, [&](size_t i) { return i != added && known[i].decision == Decision::kPending; });
  }
  return ObserveOutcome::kAdded;
}

std::optional<Decision> ClientIdentitySettings::decision_for(std::string_view name,
                                                             const std::optional<std::string>& host_exe) const {
  auto found = find_known_client(known, name, host_exe);
  if (!found) return std::nullopt;
  return known[*found].decision;
}

bool ClientIdentitySettings::set_decision(std::string_view name, const std::optional<std::string>& host_exe,
                                          Decision decision) {
  bool matched = false;
  for (KnownClient& c : known) {
    if (c.name != name) continue;
    // No program means every entry of that name, an empty one means only entries stored without a
    // program, and anything else must match exactly.
    if (host_exe) {
      if (host_exe->empty() ? c.host_exe.has_value() : c.host_exe != host_exe) continue;
    }
    c.decision = decision;
    matched = true;
  }
  return matched;
}

bool ClientIdentitySettings::set_token_label(std::string_view name, const std::optional<std::string>& host_exe,
                                             const std::optional<std::string>& label) {
  auto found = find_known_client(known, name, host_exe);
  if (!found) return false;
  KnownClient& c = known[*found];
  // False stands both for an unknown client and for a label that is already as asked, so true
  // means there is a change to save.
  if (c.token_label == label) return false;
  c.token_label = label;
  return true;
}

std::string ClientIdentitySettings::mint_token(std::string_view label) {
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // 160 random bits make exactly 32 base-32 characters.
  unsigned char bits[20];
  base::fill_random(bits, sizeof bits);
  std::string token(kClientTokenPrefix);
  uint32_t buffer = 0;
  int buffered = 0;
  // New bits enter at the low end and leave five at a time from the top of the pending ones; the
  // mask cuts off older bits. A first byte 0xFF gives 31, `Z`, with three bits left; a next byte
  // 0x00 makes eleven pending, giving 28, `W`, then 0, `0`, with one left.
  for (unsigned char b : bits) {
    buffer = (buffer << 8) | b;
    buffered += 8;
    while (buffered >= 5) {
      token += kCrockford[(buffer >> (buffered - 5)) & 31];
      buffered -= 5;
    }
  }
  // Only the digest is stored, so the caller must pass the returned token on now. Minting again
  // under the same label replaces the digest, and the earlier token stops matching.
  tokens[std::string(label)] = token_digest(token);
  return token;
}

std::optional<std::string> ClientIdentitySettings::label_for_token(std::string_view token) const {
  if (token.size() < kClientTokenPrefix.size() || token.substr(0, kClientTokenPrefix.size()) != kClientTokenPrefix) {
    return std::nullopt;
  }
  // Every stored digest is compared in full, so the time of an answer
  // tells nothing of which label, or how much of a digest, matched.
  const std::string digest = token_digest(token);
  std::optional<std::string> found;
  for (const auto& [label, stored] : tokens) {
    // The comparison must stand before `!found`; the other way round, the short circuit would skip
    // it after a match.
    if (base::constant_time_equal(stored, digest) && !found) found = label;
  }
  return found;
}

bool ClientIdentitySettings::revoke_token(std::string_view label) { return tokens.erase(std::string(label)) > 0; }

std::vector<std::string> ClientIdentitySettings::token_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, digest] : tokens) labels.push_back(label);
  return labels;
}

Json ClientIdentitySettings::known_client_json(const KnownClient& c) {
  Json out = Json::object();
  out["name"] = c.name;
  if (c.host_exe) out["host_exe"] = *c.host_exe;
  out["first_seen_unix_ms"] = c.first_seen_unix_ms;
  out["last_seen_unix_ms"] = c.last_seen_unix_ms;
  out["decision"] = std::string(decision_name(c.decision));
  if (c.token_label) out["token_label"] = *c.token_label;
  return out;
}

Json ClientIdentitySettings::to_json() const {
  Json out = Json::object();
  out["require_tokens"] = require_tokens;
  Json list = Json::array();
  for (const KnownClient& c : known) list.push_back(known_client_json(c));
  out["known"] = std::move(list);
  Json map = Json::object();
  for (const auto& [label, digest] : tokens) map[label] = digest;
  out["tokens"] = std::move(map);
  return out;
}

Result<ClientIdentitySettings, std::string> ClientIdentitySettings::load(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kClientIdentityFileName;
  auto text = base::read_file(path);
  if (!text.ok()) {
    // A missing file is a normal first start and gives the defaults. Other read errors are
    // reported, so existing settings are not mistaken for none.
    if (text.error().not_found()) return ClientIdentitySettings{};
    return make_err("couldn't read " + path.string() + ": " + text.error().message());
  }
  auto settings = from_json_text(text.value());
  if (!settings.ok()) return make_err(path.string() + " is not valid JSON: " + settings.error());
  return std::move(settings).value();
}

Status<std::string> ClientIdentitySettings::save(const std::filesystem::path& store_dir) const {
  const std::string text = records::write_client_identity_text(*this);
  const std::filesystem::path path = store_dir / kClientIdentityFileName;
  base::AtomicWriteOptions options;
  options.unique_temporary = true;
  auto written = base::write_file_atomic(path, text, options);
  if (!written.ok()) {
    const base::FileError& e = written.error();
    // The path in the error tells the settings file itself from another file used on the way, and
    // so picks the message.
    if (e.path == path.string()) return make_err("couldn't replace " + path.string() + ": " + e.message());
    return make_err("couldn't write " + e.path + ": " + e.message());
  }
  return {};
}

Status<std::string> SharedClientIdentity::save(const std::filesystem::path& store_dir,
                                                const ClientIdentitySettings& changed) const {
  if (kept_unreadable) {
    return make_err((store_dir / kClientIdentityFileName).string() + " could not be read and is kept as it is (" +
                    *kept_unreadable + "); move it away to save client settings again");
  }
  // Writes the changed copy and leaves the shared settings as they are; a caller that wants the
  // change in force must assign it too.
  return changed.save(store_dir);
}

std::shared_ptr<SharedClientIdentity> load_client_identity_at_start(const std::filesystem::path& store_dir) {
  auto shared = std::make_shared<SharedClientIdentity>();
  auto loaded = ClientIdentitySettings::load(store_dir);
  if (loaded.ok()) {
    shared->settings = std::move(loaded).value();
    return shared;
  }
  base::log_text_with_tag("tavelquorn", "ignoring client settings: " + loaded.error());
  // Stricter than a first start, so a damaged file cannot silently drop a token requirement it may
  // have held.
  shared->settings.require_tokens = true;
  const std::filesystem::path path = store_dir / kClientIdentityFileName;
  auto aside = base::set_aside_corrupt(path);
  if (aside.ok()) {
    base::log_text_with_tag("tavelquorn", path.string() + " was set aside as " + aside.value().string() +
                                              "; client tokens are required until you turn that off under "
                                              "Connected clients in the TavelQuorn menu");
  } else {
    // Makes SharedClientIdentity::save refuse, as a save would replace the file that could not be
    // moved.
    shared->kept_unreadable = loaded.error();
    base::log_text_with_tag("tavelquorn", path.string() + " could not be set aside either (" +
                                              aside.error().message() +
                                              "); it is kept as it is, client settings are not saved until it is "
                                              "moved away, and client tokens are required meanwhile");
  }
  return shared;
}

}  // namespace tq::mcp
