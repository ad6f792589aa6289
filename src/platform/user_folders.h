// The user's base folders: home, the XDG data, config, cache and runtime folders,
// Documents and the temporary folder. Where other code would name
// %LOCALAPPDATA%, %APPDATA% or Documents, it asks here and appends its own
// folder names. Reads the environment on every call; creates only the private
// runtime folder.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// $HOME when set and not empty, else the home folder of the password entry.
std::optional<std::filesystem::path> home_dir();

// Stands for %LOCALAPPDATA%: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. None without a home folder.
std::optional<std::filesystem::path> local_app_data_dir();

// Stands for %APPDATA%: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. None without a home folder.
std::optional<std::filesystem::path> app_data_dir();

// The two folders under HOME that those fall back to, $HOME/.local/share
// and $HOME/.config: what a program finds whose environment holds HOME but
// no XDG variable, as an AI client starts its servers (the MCP SDK's
// default environment passes on only HOME, LOGNAME, PATH, SHELL, TERM and
// USER). None without a home folder.
std::optional<std::filesystem::path> home_local_app_data_dir();
std::optional<std::filesystem::path> home_app_data_dir();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache: where
// toolkits keep what they can make again (a web view's caches under its
// program's name). None without a home folder.
std::optional<std::filesystem::path> user_cache_dir();

// $HOME/Documents. None without a home folder.
std::optional<std::filesystem::path> documents_dir();

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();

// The per-user runtime folder that the local endpoint and the stores' runtime
// folders live in: $XDG_RUNTIME_DIR when it is set, absolute, a folder owned by
// this user and closed to everyone else; otherwise the login session's
// runtime folder of this user (<login_runtime_root>/<uid>) when it is a real
// folder (no link), owned by this user and closed to others, so that a
// program started without the variable still meets the session's; otherwise
// "tavelquorn-<uid>" in the temporary folder, created 0700 and checked to be a
// real folder owned by this user and closed to others (a folder another user
// planted there is refused, never used).
Result<std::filesystem::path, PlatformError> user_runtime_dir();
// That last folder, "tavelquorn-<uid>" in the temporary folder, named
// without being made or checked.
std::filesystem::path fallback_runtime_dir();

// The folder of the login sessions' runtime folders, one per user id:
// /run/user, unless a test put a folder of its own in its place.
const std::filesystem::path& login_runtime_root();
void set_login_runtime_root_for_testing(std::filesystem::path root);

// What ensure_private_dir does with a folder of ours that others may open.
enum class LooseModes {
  // Refuse it: right for a folder in a shared place such as /tmp.
  kRefuse,
  // Set it to 0700: safe only inside a folder that is already private, where
  // nobody else can have put anything.
  kTighten,
};

// Creates `dir` (one level, mode 0700) when missing and checks that it is a
// folder, not a symbolic link, owned by this user and without group or other
// permissions (which `loose` either refuses or removes).
Status<PlatformError> ensure_private_dir(const std::filesystem::path& dir,
                                         LooseModes loose = LooseModes::kRefuse);

// The checks of ensure_private_dir on a folder that must exist already:
// nothing is created.
Status<PlatformError> check_private_dir(const std::filesystem::path& dir,
                                        LooseModes loose = LooseModes::kRefuse);

}  // namespace tq::platform
