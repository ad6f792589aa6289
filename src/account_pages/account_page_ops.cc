/*
 * Answers each message from the Account page with the view to draw next. A message is parsed, its
 * "op" is looked up in a table, and the matching Context function runs against an account opened
 * for that message. Sign-ins in progress outlive a message, so they are kept in AccountPageOps:
 * the e-mail start is used under the page lock, and the social one has a lock of its own. A failed
 * operation becomes the current account state with an "error" text. The daemon, the documents
 * folder and the folder window are reached through replaceable functions in Outside.
 */
#include "account_pages/account_page_ops.h"

#include "account/ids.h"
#include "account/service_requests.h"
#include "account_pages/browser_open.h"
#include "account_pages/devices.h"
#include "account_pages/documents_folder.h"
#include "account_pages/local_daemon_call.h"
#include "account_pages/org_flows.h"
#include "account_pages/org_membership.h"
#include "account_pages/page_text.h"
#include "account_pages/relay_clients.h"
#include "account_pages/vault_recovery.h"
#include "account_pages/vault_setup.h"
#include "base/name_table.h"
#include "base/text.h"
#include "local_state/well_known_paths.h"
#include "records/json/json_strict_value.h"

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
using account::Account;
using account::AccountError;
using nlohmann::ordered_json;

constexpr const char* kNewVaultMessage =
    "Started a new vault. Synced data was erased; the memories on your computers are untouched.";

// The page's arguments, read by one rule each: a text that is missing or
// not a string is empty, a flag is set only by the boolean true.
std::string text_arg(const ordered_json& message, const char* name) {
  if (!message.is_object()) return {};
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text "true" and the number 1 both leave the flag unset.
bool flag_arg(const ordered_json& message, const char* name) {
  if (!message.is_object()) return false;
  auto it = message.find(name);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// Defaults the other way from flag_arg: only the boolean false lifts read-only, so a missing or
// mistyped member gives the narrower access.
bool read_only_arg(const ordered_json& message) {
  if (!message.is_object()) return true;
  auto it = message.find("read_only");
  return it != message.end() && it->is_boolean() ? it->get<bool>() : true;
}

std::vector<std::string> list_arg(const ordered_json& message, const char* name) {
  std::vector<std::string> items;
  if (!message.is_object()) return items;
  auto it = message.find(name);
  if (it == message.end() || !it->is_array()) return items;
  // An item that isn't a string becomes an empty one instead of being dropped, so the others keep
  // their positions: ["a", 5, "b"] gives "a", "", "b".
  for (const ordered_json& item : *it) items.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return items;
}

// An explicit null, so that the member is present in the answer even when no address is known.
ordered_json email_or_null(const Account& account) {
  return account.state.email ? ordered_json(*account.state.email) : ordered_json(nullptr);
}

// The result is put in front of people, so a provider without a label here gets neutral wording,
// not its raw name.
std::string provider_label(std::string_view provider) {
  if (provider == "google") return "Google";
  if (provider == "microsoft") return "Microsoft";
  if (provider == "apple") return "Apple";
  return "your provider";
}

// Operations fail with plain text while the account layer fails with AccountError. Converting here
// lets the early-return macros be used directly on account calls.
template <typename T>
Result<T, std::string> shown(Result<T, AccountError> result) {
  if (!result.ok()) return make_err(result.error().display());
  return std::move(result).value();
}

// The same conversion for calls that succeed without a value.
Status<std::string> shown(Status<AccountError> status) {
  if (!status.ok()) return make_err(status.error().display());
  return {};
}

// Only exactly 1 is singular, so a count of 0 reads "0 removals".
std::string plural_s(int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Lets one input field take either a code or a pasted sign-in link. A text that starts with the
// token prefix is returned whole; otherwise the text is cut at "?" and "&" and searched for a
// "token=" piece, so "page?a=1&token=abc" gives "abc". No value tells complete_op to treat the
// input as a typed code.
std::optional<std::string> sign_in_token_from_input(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.size() > 3 && trimmed.starts_with(kSignInTokenPrefix)) return std::string(trimmed);
  size_t start = 0;
  // Start may equal the size, after a trailing "&" for instance: that gives one last empty piece,
  // and the next start lies past the end and stops the loop.
  while (start <= trimmed.size()) {
    size_t end = trimmed.find_first_of("?&", start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view piece = trimmed.substr(start, end - start);
    if (piece.size() > 5 && piece.starts_with("token=")) return std::string(piece.substr(6));
    start = end + 1;
  }
  return std::nullopt;
}

// One page message and what its operation may reach; each operation is a
// function of it, named in op_table().
struct AccountPageOps::Context {
  // Kept beside the message because some functions serve two operations and branch on the name.
  std::string op;
  ordered_json message;
  // Refers to the account that handle() opened, so a Context must not outlive that call.
  Account& account;
  AccountPageOps& ops;

  // The view is built when this is called, so call it after the operation has done its work;
  // otherwise the page gets details from before the change.
  PageAnswer details_with(std::string text) { return page_message(account_details(account), text); }
  PageAnswer state_with(std::string text) { return page_message(account_state(account), text); }

  // "state", and every op the page does not know.
  Result<PageAnswer, std::string> state() {
    // Only a request carrying this flag drops a pending social sign-in and asks for the sync
    // state. A plain state request leaves the sign-in alone, so it can still be polled.
    if (flag_arg(message, "__user")) {
      ops.drop_social();
      // The result is ignored on purpose: the account view is returned whether or not the sync
      // state could be had.
      if (account.state.device_state == "active") (void)sync_state(ops.outside_.sync);
    }
    return account_state(account);
  }

  Result<PageAnswer, std::string> details_op() {
    return account_details(account);
  }

  Result<PageAnswer, std::string> providers_op() {
    auto providers = sign_in_providers(account);
    ordered_json list = ordered_json::array();
    // A failed lookup gives an empty list, not an error, so the page can still offer the other
    // ways to sign in.
    if (providers.ok())
      for (const std::string& name : providers.value()) list.push_back(name);
    return PageAnswer{{"stage", "providers"}, {"providers", list}};
  }

  Result<PageAnswer, std::string> start_op() {
    // Starting by e-mail gives up a social sign-in still waiting in the browser, so a later poll
    // can't complete it.
    ops.drop_social();
    const std::string email = text_arg(message, "email");
    TQ_ASSIGN_OR_RETURN(std::string start_id, shown(start_email_sign_in(account, email)));
    // Replaced only once the new start has succeeded; after a failure an earlier start id is still
    // held.
    ops.pending_email_start_ = std::move(start_id);
    return PageAnswer{{"stage", "code"}, {"email", email}};
  }

  Result<PageAnswer, std::string> complete_op() {
    const std::string code = text_arg(message, "code");
    SignInProof proof;
    // A token stands alone in the proof. A typed code is sent with the start id remembered by
    // start_op, or with none if no e-mail start is pending.
    if (auto token = sign_in_token_from_input(code)) {
      proof.token = std::move(*token);
    } else {
      proof.start_id = ops.pending_email_start_;
      proof.code = code;
  }
  auto completed = complete_sign_in(account, proof);
  // The e-mailed code is still good at the service after a refusal (a
  // mistyped code, a service that could not answer): the person stays on
  // the code step to try again.
  if (!completed.ok() && ops.pending_email_start_) {
    // Returned as a normal answer because an error would make handle() show the account state and
    // lose the code step. With no pending start, the failure goes on to the conversion below and
    // is reported that way.
    return PageAnswer{{"stage", "code"}, {"email", email_or_null(account)}, {"error", completed.error().display()}};
  }
  TQ_ASSIGN_OR_RETURN(const SignInOutcome outcome, shown(std::move(completed)));
  // The start is used up only by success. The sync request comes after it, so a refused sign-in
  // asks for no round.
  ops.pending_email_start_.reset();
  ops.sync_request();
  return ops.after_sign_in(*this, outcome);
  }

  Result<PageAnswer, std::string> social_op() {
    const std::string provider = text_arg(message, "provider");
    const std::string email = text_arg(message, "email");
    TQ_ASSIGN_OR_RETURN(const SocialSignInStart start, shown(start_social_sign_in(account, provider, email)));
    const std::string via = provider_label(provider);
    {
      // The lock covers only the assignment and is released before the browser is opened.
      std::lock_guard lock(ops.social_lock_);
      ops.social_ = SocialSignIn{start.start_id, start.poll_secret, via};
  }
  // The pending sign-in is already stored and stays so on this failure, so opening the shown
  // address by hand still lets polling finish it.
  if (!open_in_browser(start.url)) return make_err("Couldn't open your browser. The page is " + start.url);
  // An address of nothing but spaces is answered as null.
  const std::string trimmed(base::trim_unicode_space(email));
  return PageAnswer{{"stage", "code"}, {"email", trimmed.empty() ? ordered_json(nullptr) : ordered_json(trimmed)},
                    {"via", via}};
  }

  Result<PageAnswer, std::string> social_poll_op() {
    return ops.social_poll(*this);
  }

  Result<PageAnswer, std::string> sign_out_op() {
    // Checked first, so keep_device wins if remove_device is set as well.
    if (flag_arg(message, "keep_device")) {
      TQ_TRY(shown(sign_out_keeping_device(account)));
      return page_message(PageAnswer{{"stage", "signed_out"}, {"email", email_or_null(account)}},
                          "Signed out. This computer stays trusted, so signing back in needs no approval.");
  }
  const bool remove = flag_arg(message, "remove_device");
  // The vault reset is tried only when removal was asked for, and before sign_out ends the
  // session. The flag then just picks the message: false covers both a plain sign-out and a
  // removal that erased nothing.
  const bool erased = remove && reset_vault_if_last_computer(account);
  TQ_ASSIGN_OR_RETURN(const std::optional<std::string> warning, shown(sign_out(account, remove, false)));
  PageAnswer answer = page_message(
      PageAnswer{{"stage", "signed_out"}, {"email", email_or_null(account)}},
      erased ? "Removed. Encryption, sync and backups are off for this account: the encrypted synced data and "
               "backups were erased, so nothing encrypted is left. Your local memories are untouched, and signing "
               "in again starts clean."
             : "Signed out. Your local memories are untouched.");
  // A warning accompanies a sign-out that did succeed, so it is added to the signed-out view
  // instead of replacing it.
  if (warning) answer["error"] = *warning;
  return answer;
  }

  Result<PageAnswer, std::string> forget_device_op() {
    // Local data only is cleared by this operation, with no sign_out call. The e-mail is read
    // afterwards, so the answer shows what the state holds by then.
    TQ_TRY(shown(clear_local_account(account)));
    return PageAnswer{{"stage", "signed_out"}, {"email", email_or_null(account)}};
  }

  Result<PageAnswer, std::string> create_vault_op() {
    TQ_ASSIGN_OR_RETURN(const std::vector<std::string> words, shown(create_vault(account)));
    // Active now: the daemon's last round, skipped before, is not waited out.
    ops.sync_request();
    // The words go straight into the answer; save_recovery_op can read them again while they are
    // pending.
    return recovery_words_view(words);
  }

  Result<PageAnswer, std::string> save_recovery_op() {
    TQ_ASSIGN_OR_RETURN(const std::optional<std::vector<std::string>> words, shown(pending_recovery_words(account)));
    // Tested before a folder is asked for, so a phrase that is no longer pending leaves no empty
    // folder behind.
    if (!words) return make_err(std::string("The phrase isn't waiting to be written down any more."));
    TQ_ASSIGN_OR_RETURN(const fs::path folder, ops.outside_.new_documents_folder("Recovery"));
    std::error_code ec;
    // Creates just the last path element, so the parent must exist already. A folder that is
    // already there is not an error.
    fs::create_directory(folder, ec);
    if (ec) return make_err(folder.string() + ": " + ec.message());
    const fs::path file = folder / kRecoveryPhraseFileName;
    TQ_TRY(write_new_file(file, recovery_phrase_file_text(*words)));
    ops.outside_.show_folder(folder);
    // Saving doesn't clear the pending phrase: the words are shown again, and only
    // recovery_saved_op ends the wait.
    return page_message(recovery_words_view(*words),
                        "Saved to " + file.string() + ". It isn't encrypted, so keep it somewhere private.");
  }

  Result<PageAnswer, std::string> recovery_saved_op() {
    // After this the phrase can no longer be saved from the page, because save_recovery_op finds
    // nothing pending.
    TQ_TRY(shown(clear_pending_recovery(account)));
    return account_state(account);
  }

  Result<PageAnswer, std::string> recover_op() {
    TQ_TRY(shown(recover_with_phrase(account, text_arg(message, "phrase"))));
    // Asked for only after recovery succeeds, so the newly active computer needn't wait for the
    // daemon's next regular round.
    ops.sync_request();
    return state_with("Recovered. This computer is active.");
  }

  Result<PageAnswer, std::string> confirm_pairing_op() {
    TQ_TRY(shown(confirm_pairing(account)));
    return account_state(account);
  }

  Result<PageAnswer, std::string> approve_op() {
    // The words are passed on in the order given, with an empty string for an item that wasn't
    // text, so a bad item can't shift the ones after it.
    TQ_TRY(shown(approve_device(account, text_arg(message, "id"), list_arg(message, "words"))));
    return state_with("Approved. That computer now holds the vault key.");
  }

  Result<PageAnswer, std::string> reject_op() {
    TQ_TRY(shown(reject_device(account, text_arg(message, "id"))));
    return state_with("Rejected.");
  }

  Result<PageAnswer, std::string> remove_op() {
    // This call already fails with plain text, so it needs no conversion. Its result says whether
    // the key was rotated, and only then does the answer advise replacing synced keys.
    TQ_ASSIGN_OR_RETURN(const bool rotated, remove_device_after_sync(account, text_arg(message, "id")));
    return state_with(rotated ? "Removed, and the vault key was rotated. The computer you removed could already read "
                                "the keys it had synced. Replace those keys with the services that issued them."
                              : "Removed.");
  }

  Result<PageAnswer, std::string> reset_code_start_op() {
    // Uses the account's own address, not one from the message. With none stored, an empty text is
    // passed and the sign-in call decides.
    TQ_ASSIGN_OR_RETURN(std::string start_id, shown(start_email_sign_in(account, account.state.email.value_or(""))));
    ops.pending_email_start_ = std::move(start_id);
    PageAnswer answer = account_state(account);
    // Tells the page to show the code field on top of the ordinary account view.
    answer["code_sent"] = true;
    return answer;
  }

  Result<PageAnswer, std::string> reset_with_code_op() {
    SignInProof proof;
    // Unlike complete_op, the input is always taken as a code; a pasted link is not searched for a
    // token.
    proof.start_id = ops.pending_email_start_;
    proof.code = text_arg(message, "code");
    auto completed = complete_sign_in(account, proof);
    // As at sign-in: the code is still good after a refusal, so its field stays.
    if (!completed.ok() && ops.pending_email_start_) {
      PageAnswer answer = account_state(account);
      answer["code_sent"] = true;
      answer["error"] = completed.error().display();
      return answer;
    }
    TQ_ASSIGN_OR_RETURN(const SignInOutcome outcome, shown(std::move(completed)));
    // Cleared before the reset, so if the reset itself fails a new code has to be requested.
    ops.pending_email_start_.reset();
    // Only a computer that would have to be paired goes on to the reset. A first-device or active
    // outcome returns the state with the vault left as it is.
    if (outcome.kind != SignInOutcome::Kind::kPairing) return account_state(account);
    // The confirmation is supplied here because the e-mailed code has taken its place;
    // reset_vault_op passes what the person typed instead.
    TQ_TRY(shown(reset_account_vault(account, kNewVaultConfirmation)));
    ops.sync_request();
    return state_with(kNewVaultMessage);
  }

  Result<PageAnswer, std::string> reset_vault_op() {
    TQ_TRY(shown(reset_account_vault(account, text_arg(message, "confirm"))));
    return state_with(kNewVaultMessage);
  }

  Result<PageAnswer, std::string> sync_now_op() {
    TQ_ASSIGN_OR_RETURN(const AskedRound asked, sync_round_asked(ops.outside_.sync));
    const ordered_json& outcome = asked.status;
    // An earlier round's status is no word on the round just asked for.
    const ordered_json state =
        asked.answered && outcome.is_object() ? outcome.value("state", ordered_json()) : ordered_json();
    // Gives the detail only if it is text, so each message below can fall back to a fixed word.
    const auto text_of = [&](const char* member) -> std::optional<std::string> {
      if (!outcome.is_object()) return std::nullopt;
      auto it = outcome.find(member);
      return it != outcome.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    std::string text;
    if (state == "off") text = "Sync is turned off on this computer.";
    else if (state == "idle") text = "Nothing to sync yet: " + text_of("reason").value_or("waiting");
    else if (state == "error") text = "Sync failed: " + text_of("message").value_or("unknown error");
    else if (state == "ok") text = "Synced.";
    else text = "Sync started. It is still running; check back in a moment.";
    return details_with(text);
  }

  Result<PageAnswer, std::string> sync_local_only_op() {
    // Checked by hand because text_arg would turn a missing id into an empty text, and the daemon
    // would be sent a bare "id:". With "abc" it gets "id:abc".
    if (!message.is_object() || !message.contains("id") || !message["id"].is_string())
      return make_err(std::string("No partition given."));
    TQ_TRY(ops.outside_.daemon_call("tavelquorn/sync_local_only",
                                ordered_json{{"partition", "id:" + message["id"].get<std::string>()}, {"local_only", false}}));
    (void)sync_state(ops.outside_.sync);
    return details_with("That partition now syncs.");
  }

  Result<PageAnswer, std::string> snapshot_op() {
    // The text passed along labels the backup with where it was asked for.
    TQ_TRY(shown(account::create_snapshot(account, std::string("from the TavelQuorn window"))));
    return details_with("Backup taken. It's checked within a few minutes.");
  }

  Result<PageAnswer, std::string> export_or_restore_op() {
    // Two table rows lead here. They share the choice of folder and the way it is shown, and
    // differ in the daemon method and its parameters.
    const bool exporting = op == "export";
    // The path is chosen first because the daemon takes it as "dir". The folder isn't created
    // here, unlike in save_recovery_op.
    TQ_ASSIGN_OR_RETURN(const fs::path folder, ops.outside_.new_documents_folder(exporting ? "Exports" : "Restores"));
    if (exporting) {
      TQ_TRY(ops.outside_.daemon_call("tavelquorn/export_encrypted", ordered_json{{"dir", folder.string()}}));
    } else {
      TQ_TRY(ops.outside_.daemon_call("tavelquorn/restore_snapshot",
                                  ordered_json{{"snapshot_id", text_arg(message, "id")}, {"dir", folder.string()}}));
  }
  // Reached only when the daemon call succeeded, so a failed export or restore opens no window.
  ops.outside_.show_folder(folder);
  return details_with(exporting ? "Exported your encrypted sync data to " + folder.string() +
                                      ". Your vault key or recovery phrase opens it."
                                : "Restored into " + folder.string() +
                                      ". Your running memories weren't touched; open that folder as a store to use it.");
  }

  Result<PageAnswer, std::string> relay_approve_op() {
    // An app is given write access only if the message says read_only is false; leaving the member
    // out grants reading alone.
    TQ_TRY(shown(approve_relay_client(account, daemon::shell_data_dir(), text_arg(message, "id"), read_only_arg(message),
                                      list_arg(message, "partitions"))));
    return details_with("Allowed. It can use your memories from its next request.");
  }

  Result<PageAnswer, std::string> relay_disconnect_op() {
    // Takes the same data folder as the approval, so both work on the same local records.
    TQ_TRY(shown(disconnect_relay_client(account, daemon::shell_data_dir(), text_arg(message, "id"))));
    return details_with("Disconnected. That app can't reach your memories any more.");
  }

  Result<PageAnswer, std::string> open_web_page_op() {
    std::string page = std::string(kAccountSite) + "account/";
    if (op == "org_web") {
      const std::string org = text_arg(message, "org");
      // The id goes into an address: only an organisation id may.
      if (!account::is_valid_ulid(org)) return make_err(std::string("That isn't an organization's id."));
      page += "org/?org=" + org;
  }
  TQ_TRY(open_browser_or_show(page));
  return account_details(account);
  }

  Result<PageAnswer, std::string> org_create_op() {
    const std::string name(base::trim_unicode_space(text_arg(message, "name")));
    // Tested after trimming, so a name made only of spaces is refused without calling the service.
    if (name.empty()) return make_err(std::string("Give the organization a name."));
    TQ_TRY(shown(create_org(account, name)));
    return details_with("Organization created. Invite people from its web page.");
  }

  Result<PageAnswer, std::string> org_accept_op() {
    TQ_ASSIGN_OR_RETURN(const ordered_json accepted, shown(accept_org_invite(account, text_arg(message, "id"))));
    // The invitation is accepted by this point, so missing or mistyped members only make the
    // message less specific and don't fail the operation.
    std::string org_name = "the organization";
    std::string words;
    if (accepted.is_object()) {
      if (accepted.contains("org_name") && accepted["org_name"].is_string()) org_name = accepted["org_name"];
      if (accepted.contains("team_words") && accepted["team_words"].is_array()) {
        for (const ordered_json& word : accepted["team_words"]) {
          // Items that aren't text are left out before the separator is added, so no double space
          // appears.
          if (!word.is_string()) continue;
          if (!words.empty()) words += ' ';
          words += word.get<std::string>();
        }
      }
  }
  return details_with("Accepted. Someone who manages " + org_name + " approves you in their app. If they check, they'll see: " + words);
  }

  Result<PageAnswer, std::string> org_approve_op() {
    // A missing or mistyped role gives "member". Any other text is passed on as it stands for
    // record_org_member to judge.
    std::string role = "member";
    if (message.is_object() && message.contains("role") && message["role"].is_string()) role = message["role"];
    TQ_TRY(shown(record_org_member(account, text_arg(message, "org"), text_arg(message, "account"), role)));
    return details_with("Approved.");
  }

  Result<PageAnswer, std::string> org_grant_op() {
    TQ_TRY(shown(grant_org_access(account, text_arg(message, "org"), text_arg(message, "partition"),
                                  text_arg(message, "account"), text_arg(message, "access"))));
    // Asks for a round at once, so the changed access needn't wait for the next regular one.
    ops.sync_request();
    return details_with("Access updated.");
  }

  Result<PageAnswer, std::string> org_share_op() {
    // The daemon does the sharing, not this process, so its error is already plain text.
    TQ_TRY(ops.outside_.daemon_call("tavelquorn/share_partition",
                                ordered_json{{"org", text_arg(message, "org")},
                                             {"partition", text_arg(message, "partition")},
                                             {"name", text_arg(message, "name")}}));
    return details_with("Shared. Grant people access below; they get it on their next sync.");
  }

  Result<PageAnswer, std::string> org_confirm_removals_op() {
    // The count is of removals recorded by this call and feeds the message, as in "Recorded 1
    // removal" or "Recorded 2 removals".
    TQ_ASSIGN_OR_RETURN(const int recorded, shown(confirm_org_removals(account, text_arg(message, "org"))));
    ops.sync_request();
    return details_with("Recorded " + std::to_string(recorded) + " removal" + plural_s(recorded) +
                        ". Shared partitions get a new key on the next sync.");
  }
};

// Pairs an operation's name with a member function of Context, so adding an operation takes a
// function and a row, with no change to the dispatch.
struct AccountPageOps::OpRow {
  std::string_view name;
  Result<PageAnswer, std::string> (Context::*run)();
};

std::span<const AccountPageOps::OpRow> AccountPageOps::op_table() {
  // Static, because the returned span points into it after the function ends. "state" has no row
  // on purpose: run() falls back to it, as it does for unknown names. A misspelt row therefore
  // gives the plain state instead of an error.
  static constexpr OpRow kOps[] = {
      {"details", &Context::details_op},
      {"providers", &Context::providers_op},
      {"start", &Context::start_op},
      {"complete", &Context::complete_op},
      {"social", &Context::social_op},
      {"social_poll", &Context::social_poll_op},
      {"sign_out", &Context::sign_out_op},
      {"forget_device", &Context::forget_device_op},
      {"create_vault", &Context::create_vault_op},
      {"save_recovery", &Context::save_recovery_op},
      {"recovery_saved", &Context::recovery_saved_op},
      {"recover", &Context::recover_op},
      {"confirm_pairing", &Context::confirm_pairing_op},
      {"approve", &Context::approve_op},
      {"reject", &Context::reject_op},
      {"remove", &Context::remove_op},
      {"reset_code_start", &Context::reset_code_start_op},
      {"reset_with_code", &Context::reset_with_code_op},
      {"reset_vault", &Context::reset_vault_op},
      {"sync_now", &Context::sync_now_op},
      {"sync_local_only", &Context::sync_local_only_op},
      {"snapshot", &Context::snapshot_op},
      {"export", &Context::export_or_restore_op},
      {"restore", &Context::export_or_restore_op},
      {"relay_approve", &Context::relay_approve_op},
      {"relay_disconnect", &Context::relay_disconnect_op},
      {"web_account", &Context::open_web_page_op},
      {"org_web", &Context::open_web_page_op},
      {"org_create", &Context::org_create_op},
      {"org_accept", &Context::org_accept_op},
      {"org_approve", &Context::org_approve_op},
      {"org_grant", &Context::org_grant_op},
      {"org_share", &Context::org_share_op},
      {"org_confirm_removals", &Context::org_confirm_removals_op},
  };
  return kOps;
}

// The connections used outside tests or other substitutes: each entry forwards to a free function,
// so the operations themselves never name the daemon or the shell directly.
AccountPageOps::Outside AccountPageOps::real_outside() {
  return Outside{
      [](const std::string& method, const std::optional<ordered_json>& params) {
        return local_daemon_call(method, params);
      },
      daemon_sync_wait(),
      [](std::string_view area) { return new_documents_folder(area); },
      [](const fs::path& folder) { show_in_explorer(folder); },
  };
}

PageAnswer AccountPageOps::handle(const fs::path& account_folder, std::string_view message_text) {
  // Held for the whole operation, network calls included, so messages run one at a time and a slow
  // one delays the next. This is also what guards the pending e-mail start.
  std::lock_guard page(page_lock_);
  // Read by the strict rules, so that a message with a key given twice is
  // no message rather than whichever of its meanings this reader keeps.
  auto read = records::json::read_strict_json_value(message_text);
  // An unreadable message becomes null, which the argument readers treat as having no members, so
  // the answer is simply the account state.
  ordered_json message = read.ok() ? std::move(read).value() : ordered_json(nullptr);
  std::string op = "state";
  if (message.is_object()) {
    auto it = message.find("op");
    if (it != message.end() && it->is_string()) op = it->get<std::string>();
  }
  // Opened afresh for each message, so changes saved by another process are seen. If it can't be
  // opened there is no state to show, hence the separate "error" stage.
  auto opened = Account::open(account_folder);
  if (!opened.ok()) return PageAnswer{{"stage", "error"}, {"error", opened.error().display()}};
  Account account = std::move(opened).value();
  Context context{op, std::move(message), account, *this};
  auto answer = run(context);
  if (answer.ok()) return std::move(answer).value();
  // Built after the failure, so it reflects whatever the operation changed before it stopped. The
  // page gets a usable view together with the reason.
  PageAnswer state = account_state(account);
  state["error"] = std::move(answer).error();
  return state;
}

// The outcome is dropped because the operation that asks has already succeeded; a daemon that
// can't be reached must not turn that into an error.
void AccountPageOps::sync_request() { (void)outside_.daemon_call("tavelquorn/sync_now", std::nullopt); }

void AccountPageOps::drop_social() {
  // Takes the lock itself, so it must be called without holding it.
  std::lock_guard lock(social_lock_);
  social_.reset();
}

std::optional<AccountPageOps::SocialSignIn> AccountPageOps::social() {
  std::lock_guard lock(social_lock_);
  // Returns a copy, so the caller can use the ids in slow service calls without keeping the lock.
  return social_;
}

Result<PageAnswer, std::string> AccountPageOps::after_sign_in(Context& context, const SignInOutcome& outcome) {
  // Shared by the code and social sign-ins, so both lead to the same next step. Only pairing
  // carries words to show.
  switch (outcome.kind) {
    case SignInOutcome::Kind::kFirstDevice:
      return PageAnswer{{"stage", "first_device"}, {"email", email_or_null(context.account)}};
    case SignInOutcome::Kind::kActive:
      return account_state(context.account);
    case SignInOutcome::Kind::kPairing:
      return pairing_devices_view(context.account, std::vector<std::string>(outcome.words.begin(), outcome.words.end()),
                                  std::nullopt);
  }
  return account_state(context.account);
}

Result<PageAnswer, std::string> AccountPageOps::social_poll(Context& context) {
  const std::optional<SocialSignIn> pending = social();
  // Nothing is pending after a finished, failed or dropped sign-in, so a late poll just gets the
  // account state.
  if (!pending) return account_state(context.account);
  auto ready = resolve_social_sign_in(context.account, pending->start_id, pending->poll_secret);
  if (!ready.ok()) {
    // An error ends the attempt, and the person has to start again. "Not ready yet" is no error:
    // it keeps the attempt and repeats the waiting view.
    drop_social();
    return make_err(ready.error().display());
  }
  // The address isn't part of the stored attempt, so it is null here even if one was given at the
  // start.
  if (!ready.value()) return PageAnswer{{"stage", "code"}, {"email", nullptr}, {"via", pending->via}};
  SignInProof proof;
  proof.start_id = pending->start_id;
  proof.poll_secret = pending->poll_secret;
  auto outcome = complete_sign_in(context.account, proof);
  // Dropped before the outcome is looked at, so the next poll doesn't try to complete the same
  // attempt a second time, whether it worked or not.
  drop_social();
  if (!outcome.ok()) return make_err(outcome.error().display());
  sync_request();
  return after_sign_in(context, outcome.value());
}

Result<PageAnswer, std::string> AccountPageOps::run(Context& context) {
  // A null row means the name is not in the table. The arrow binds before the member-pointer call,
  // so row->run is read first and then invoked on the context.
  if (const OpRow* row = base::find_named(op_table(), context.op)) return (context.*row->run)();
  return context.state();
}

PageAnswer handle_account_page_message(const fs::path& account_folder, std::string_view message) {
  // One instance for the whole process, made on the first call. It has to persist, since a sign-in
  // started by one message is completed by a later one.
  static AccountPageOps ops;
  return ops.handle(account_folder, message);
}

}  // namespace tq::account_pages
