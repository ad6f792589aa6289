/*
 * Turns the argument words into options and one command. parse_command_line lets take_option_value
 * and take_flag cut each option out of one shared vector, so each step sees a shorter list. What
 * is left goes to choose_command, which looks it up by word count and name. The options have to go
 * first, because a word still in the list is counted like any other.
 */
#include "command_line.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tq::account_tool {

std::optional<std::string> take_option_value(std::vector<std::string>& words, const std::string& name) {
  const auto it = std::find(words.begin(), words.end(), name);
  if (it == words.end()) return std::nullopt;
  // Kept as an index because erase invalidates the iterator. In {"snapshot", "--note", "x"} at is
  // 1, and once the name is gone words[1] is "x". If the name came last, at equals the new size
  // and there is no value.
  const auto at = it - words.begin();
  words.erase(it);
  if (static_cast<size_t>(at) >= words.size()) return std::nullopt;
  std::string value = std::move(words[at]);
  words.erase(words.begin() + at);
  return value;
}

bool take_flag(std::vector<std::string>& words, const std::string& name) {
  const auto it = std::find(words.begin(), words.end(), name);
  if (it == words.end()) return false;
  words.erase(it);
  return true;
}

CommandLine parse_command_line(std::vector<std::string> arguments) {
  CommandLine line;
  Options& o = line.options;
  // A value option takes the next word whatever it looks like, so the order of these calls
  // matters. "--api --off" makes "--off" the base and the flag is never seen, while in "--note
  // --off x" the flag is removed first and the note is "x".
  o.api_base = take_option_value(arguments, "--api");
  o.words = take_option_value(arguments, "--words");
  o.remove_device = take_flag(arguments, "--remove-device");
  o.forget_keys = take_flag(arguments, "--forget-keys");
  o.local_only = !take_flag(arguments, "--off");
  o.read_only = take_flag(arguments, "--read-only");
  // The loop doesn't stop at a match, so every provider flag leaves the word list. With several
  // given the last one in this list wins: "--apple --google" gives "apple".
  for (const char* provider : {"google", "microsoft", "apple"}) {
    if (take_flag(arguments, std::string("--") + provider)) o.provider = provider;
  }
  o.note = take_option_value(arguments, "--note");
  o.role = take_option_value(arguments, "--role");
  o.name = take_option_value(arguments, "--name");
  line.words = std::move(arguments);
  line.command = choose_command(line.words);
  return line;
}

// The counts include the command word itself, and "org" too: `org grant ORG PARTITION MEMBER read`
// is {6, "grant"}. run_command indexes the words by these counts without checking again, so a
// changed count needs its case there changed as well.
Command choose_command(const std::vector<std::string>& w) {
  static const std::map<std::pair<size_t, std::string>, Command> kByFirstWord = {
      {{1, "status"}, Command::kStatus},         {{1, "devices"}, Command::kDevices},
      {{1, "orgs"}, Command::kOrgs},             {{1, "relay"}, Command::kRelay},
      {{1, "sync"}, Command::kSync},             {{1, "confirm"}, Command::kConfirm},
      {{1, "create-vault"}, Command::kCreateVault}, {{1, "recover"}, Command::kRecover},
      {{1, "rotate"}, Command::kRotate},         {{1, "sign-out"}, Command::kSignOut},
      {{1, "sync-now"}, Command::kSyncNow},      {{1, "sync-status"}, Command::kSyncStatus},
      {{1, "snapshot"}, Command::kSnapshot},     {{1, "snapshots"}, Command::kSnapshots},
      {{1, "relay-optin"}, Command::kRelayOptin}, {{1, "relay-usage"}, Command::kRelayUsage},
      {{2, "sign-in"}, Command::kSignIn},        {{2, "approve"}, Command::kApprove},
      {{2, "reject"}, Command::kReject},         {{2, "remove"}, Command::kRemove},
      {{2, "export"}, Command::kExport},         {{2, "local-only"}, Command::kLocalOnly},
      {{2, "relay-allow"}, Command::kRelayAllow}, {{2, "relay-disconnect"}, Command::kRelayDisconnect},
      {{3, "restore"}, Command::kRestore},
  };
  static const std::map<std::pair<size_t, std::string>, Command> kOrg = {
      {{3, "show"}, Command::kOrgShow},     {{3, "create"}, Command::kOrgCreate},
      {{3, "accept"}, Command::kOrgAccept}, {{3, "leave"}, Command::kOrgLeave},
      {{3, "confirm-removals"}, Command::kOrgConfirmRemovals},
      {{4, "share"}, Command::kOrgShare},   {{4, "invite"}, Command::kOrgInvite},
      {{4, "approve"}, Command::kOrgApprove}, {{4, "remove"}, Command::kOrgRemove},
      {{6, "grant"}, Command::kOrgGrant},
  };
  if (w.empty()) return Command::kStatus;
  // A lone "org" falls through to the first table, which has no entry for it, and ends as
  // kUnknown.
  if (w[0] == "org" && w.size() >= 2) {
    const auto it = kOrg.find({w.size(), w[1]});
    return it == kOrg.end() ? Command::kUnknown : it->second;
  }
  const auto it = kByFirstWord.find({w.size(), w[0]});
  return it == kByFirstWord.end() ? Command::kUnknown : it->second;
}

bool asks_for_help(const std::vector<std::string>& arguments) {
  return !arguments.empty() && (arguments.front() == "-h" || arguments.front() == "--help");
}

}  // namespace tq::account_tool
