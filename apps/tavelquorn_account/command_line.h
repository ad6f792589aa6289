// The account tool's command line: options taken out of the word list
// first (each at its first occurrence, a value option with the word after
// it), then the remaining words matched exactly against the command table
// by their number and their first words. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tq::account_tool {

struct Options {
  std::optional<std::string> api_base;
  std::optional<std::string> words;
  std::optional<std::string> note;
  std::optional<std::string> role;
  std::optional<std::string> name;
  bool remove_device = false;
  bool forget_keys = false;
  bool local_only = true;
  bool read_only = false;
  std::optional<std::string> provider;
};

enum class Command {
  kUnknown, kStatus, kDevices, kOrgs, kRelay, kSync, kConfirm, kCreateVault, kRecover, kRotate, kSignOut,
  kSyncNow, kSyncStatus, kSnapshot, kSnapshots, kRelayOptin, kRelayUsage, kSignIn, kApprove, kReject, kRemove,
  kExport, kLocalOnly, kRelayAllow, kRelayDisconnect, kRestore, kOrgShow, kOrgCreate, kOrgAccept, kOrgLeave,
  kOrgConfirmRemovals, kOrgShare, kOrgInvite, kOrgApprove, kOrgRemove, kOrgGrant,
};

struct CommandLine {
  Options options;
  std::vector<std::string> words;  // what remains after the options
  Command command = Command::kUnknown;
};

inline constexpr const char* kUnknownCommand =
    "Unknown command. Run with no arguments for status; see the source header for the full list.";

// Removes the first word equal to name and the word after it (returned);
// a name that is the last word is removed and counts as absent.
std::optional<std::string> take_option_value(std::vector<std::string>& words, const std::string& name);
// Removes the first word equal to name; true when there was one.
bool take_flag(std::vector<std::string>& words, const std::string& name);

CommandLine parse_command_line(std::vector<std::string> arguments);
Command choose_command(const std::vector<std::string>& words);

}  // namespace tq::account_tool
