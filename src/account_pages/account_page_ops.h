// The tray side of the Account and Setup pages' message protocol: a page
// posts one JSON object naming an operation in "op"; the operation runs one
// account flow against the account folder, opened anew for every message,
// and is answered with one JSON object (a screen, the details, or a small
// object of its own), which the tray hands to the page's window.tqAccount.
// One lock serialises every message of both pages and guards the e-mailed
// sign-in in progress; a browser sign-in in progress has its own lock, taken
// after it and never held across a call. Neither survives the process.
// Blocking (network, daemon calls of up to 1860 seconds); run on worker
// threads. Touches the account folder, the network, the local daemon,
// Documents/TavelQuorn and the browser.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account_pages/account_views.h"
#include "account_pages/sign_in.h"
#include "base/result.h"

namespace tq::account_pages {

// Where the account website's pages live.
inline constexpr std::string_view kAccountSite = "https://tavelquorn.app/";

// The token a pasted sign-in link or token stands for, or none when the
// text is a code to send as it is.
std::optional<std::string> sign_in_token_from_input(std::string_view text);

class AccountPageOps {
 public:
  // What the operations reach outside the account layer; the defaults are
  // the real daemon, folders and browser.
  struct Outside {
    std::function<Result<nlohmann::ordered_json, std::string>(const std::string& method,
                                                              const std::optional<nlohmann::ordered_json>& params)>
        daemon_call;
    SyncWait sync;
    std::function<Result<std::filesystem::path, std::string>(std::string_view area)> new_documents_folder;
    std::function<void(const std::filesystem::path&)> show_folder;
  };
  static Outside real_outside();

  explicit AccountPageOps(Outside outside = real_outside()) : outside_(std::move(outside)) {}

  // One message, answered; never fails.
  PageAnswer handle(const std::filesystem::path& account_folder, std::string_view message);

 private:
  struct SocialSignIn {
    std::string start_id;
    std::string poll_secret;
    std::string via;
  };
  // One message's operation, found by name in the table of operations.
  struct Context;
  struct OpRow;
  static std::span<const OpRow> op_table();

  Result<PageAnswer, std::string> run(Context& context);
  Result<PageAnswer, std::string> after_sign_in(Context& context, const SignInOutcome& outcome);
  Result<PageAnswer, std::string> social_poll(Context& context);
  void sync_request();
  void drop_social();
  std::optional<SocialSignIn> social();

  Outside outside_;
  std::mutex page_lock_;
  std::optional<std::string> pending_email_start_;  // guarded by page_lock_
  std::mutex social_lock_;
  std::optional<SocialSignIn> social_;  // guarded by social_lock_
};

// The tray's one instance.
PageAnswer handle_account_page_message(const std::filesystem::path& account_folder, std::string_view message);

}  // namespace tq::account_pages
