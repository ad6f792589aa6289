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
    "Unknown command. Run with no arguments for status; \"tavelquorn_account --help\" lists every command.";

// What --help prints.
inline constexpr const char* kHelp =
    R"(Usage:
  tavelquorn_account [status]                 the account, server, device and vault key version
  tavelquorn_account devices | orgs | relay   the account's computers, organisations, relay clients
  tavelquorn_account sign-in EMAIL [--google|--microsoft|--apple]
  tavelquorn_account confirm | sync           on a new computer: confirm the pairing words, fetch the keys
  tavelquorn_account approve ID [--words "six words"] | reject ID | remove ID
  tavelquorn_account create-vault | recover | rotate
  tavelquorn_account sign-out [--remove-device] [--forget-keys]
  tavelquorn_account relay-optin | relay-usage | relay-allow ID [--read-only] | relay-disconnect ID
  tavelquorn_account snapshot [--note TEXT] | snapshots
  tavelquorn_account sync-now | sync-status | local-only PARTITION [--off]
  tavelquorn_account export FOLDER | restore SNAPSHOT|latest FOLDER
  tavelquorn_account org show|create|accept|leave|confirm-removals ARG
  tavelquorn_account org share ORG PARTITION [--name NAME]
  tavelquorn_account org invite ORG EMAIL [--role ROLE]
  tavelquorn_account org approve|remove ORG MEMBER [--role ROLE]
  tavelquorn_account org grant ORG PARTITION MEMBER read|write|none
  --api BASE chooses the account service for this run.

Exit code 0 on success (a warning starts with "tavelquorn_account:"), 1 on a failure.
)";

// "-h" or "--help" as the first argument.
bool asks_for_help(const std::vector<std::string>& arguments);

// Removes the first word equal to name and the word after it (returned);
// a name that is the last word is removed and counts as absent.
std::optional<std::string> take_option_value(std::vector<std::string>& words, const std::string& name);
// Removes the first word equal to name; true when there was one.
bool take_flag(std::vector<std::string>& words, const std::string& name);

CommandLine parse_command_line(std::vector<std::string> arguments);
Command choose_command(const std::vector<std::string>& words);

}  // namespace tq::account_tool
