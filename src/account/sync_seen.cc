/*
 * Loads and saves the seen record for one account and compares it with what the service reports.
 */
#include "account/sync_seen.h"

namespace tq::sync {

std::optional<state::Seen> load_sync_seen(const account::Account& account) {
  const auto& account_id = account.state.account_id;
  if (!account_id || account_id->empty()) return std::nullopt;
  auto seen = state::load_seen_file(account.folder);
  if (!seen || seen->account_id != *account_id) return std::nullopt;
  return seen;
}

Status<account::AccountError> save_sync_seen(const account::Account& account, const state::Seen& seen) {
  auto saved = state::save_seen_file(account.folder, seen);
  if (!saved.ok()) return make_err(account::AccountError::state(saved.error().message()));
  return {};
}

bool seen_ahead_of_server(const state::Seen& seen, std::string_view first_hash, int64_t head_seq) {
  // With seq 12 recorded and equal first hashes, a head of 9 gives true and 12 gives false; a
  // different first hash gives false at any head.
  return !seen.first_hash.empty() && seen.seq > 0 && seen.first_hash == first_hash && head_seq < seen.seq;
}

}  // namespace tq::sync
