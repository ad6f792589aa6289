// Whether the TavelQuorn Live client is on, which endpoint it talks to and
// how it proves who it is: from TAVELQUORN_LIVE_URL, TAVELQUORN_LIVE_TOKEN
// and TAVELQUORN_LIVE_USE_ACCOUNT, else from `live.json` in the account
// folder, else on by default through a signed-in account. Read afresh at
// every call; never fails: every problem means Live is off. Reads the
// environment, `live.json` and `account.json`; narrows a `live.json` that
// others could read to owner-only, since it may hold the user's token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tq::live {

// The hosted service's own address, used when the settings name none.
inline constexpr std::string_view kLiveDefaultEndpoint = "https://live.tavelquorn.com";
inline constexpr std::string_view kLiveFileName = "live.json";

struct LiveConfig {
  std::string base_url;  // trimmed, without trailing "/"
  std::string token;     // the bearer token: a secret, never logged or shown; may be empty with use_account
  bool use_account = false;

  // The settings now, with `account_folder` as the account folder.
  static std::optional<LiveConfig> load(const std::filesystem::path& account_folder);
  // From `live.json` when it exists, else the default endpoint through a
  // signed-in account, else none.
  static std::optional<LiveConfig> from_file_or_account(const std::filesystem::path& live_json,
                                                        const std::filesystem::path& account_folder);
  static std::optional<LiveConfig> parse_file(const std::filesystem::path& live_json);
  // The candidate trimmed and checked: a token or account sign-in, and an
  // https endpoint or a plain-http one whose host really is 127.0.0.1 or
  // localhost.
  static std::optional<LiveConfig> validate(std::string_view url, std::string_view token, bool use_account);

  bool operator==(const LiveConfig&) const = default;
};

// `account.json` of the folder names a non-empty "account_id".
bool account_signed_in(const std::filesystem::path& account_folder);

}  // namespace tq::live
