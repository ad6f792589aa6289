/*
 * Carries out the tool's commands on the saved keys and on the lists and choices kept in the
 * context's folder. Each command returns nullopt when it is done and otherwise the text that tells
 * the person why not, which it leaves to its caller to show. Checks and questions come before the
 * change, and the success line is printed only after the change has been accepted.
 */
#include "commands.h"

#include <unistd.h>

#include <iostream>

#include "account/user_key_hints.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "account/user_key_sending.h"
#include "command_line.h"
#include "key_entry.h"
#include "platform/terminal.h"
#include "program_resolve.h"

namespace tq::secret_tool {
namespace {

// Lets callers write `if (auto refused = refusal_of(...))`, whose branch is entered only on
// failure.
Refusal refusal_of(const Status<std::string>& status) {
  if (status.ok()) return std::nullopt;
  return status.error();
}

}  // namespace

Refusal list_keys(ToolContext& context) {
  const auto index = account::load_user_keys_or_empty(context.folder);
  // Both lists must be empty: a folder with requests but no saved key still has something to show.
  if (index.saved.empty() && index.wanted.empty()) {
    std::cout << "No keys saved yet. Add one with: tavelquorn_secret set NAME\n";
    return std::nullopt;
  }
  for (const auto& saved : index.saved) {
    std::cout << shown(saved.name) << "  saved" << (saved.local_only ? "  (this computer only)" : "") << "\n";
  }
  if (!index.saved.empty()) std::cout << account::keystore_description() << "\n";
  for (const auto& wanted : index.wanted) {
    std::cout << shown(wanted.name) << "  needed";
    if (!wanted.reason.empty()) std::cout << "  (" << shown(wanted.reason) << ")";
    std::cout << "\n";
  }
  return std::nullopt;
}

// Validates the name, settles whether an existing key may be replaced, and only then reads the
// value, so a refusal comes before anyone has pasted a key.
Refusal set_key(ToolContext& context, const std::string& name, bool local) {
  if (auto refused = account::validate_key_name(name)) return refused;
  if (context.keys.is_saved(name)) {
    if (!platform::is_terminal(STDIN_FILENO)) {
      return name + " is already saved. Replace it at the keyboard, or from the TavelQuorn menu: Keys.";
    }
    // A terminal may be a program's pseudo-terminal as well as a person's.
    if (!confirm_replace_key(name)) return "Not replaced; the saved " + name + " stays.";
  }
  auto value = read_key_from_terminal(name);
  if (!value.ok()) return std::move(value).error();
  // Without `local` this passes kKeep, not an explicit no; turning the mark off is the work of
  // local_key with "off".
  auto saved = context.keys.store_value(name, value->view(),
                                        local ? account::LocalChoice::kYes : account::LocalChoice::kKeep);
  if (!saved.ok()) return saved.error();
  std::cout << name << " is saved." << (local ? " It stays on this computer only." : "") << "\n";
  // The hint is advice only: the key is already stored and the command still succeeds.
  if (auto hint = account::key_prefix_warning(name, value->view())) std::cout << *hint << "\n";
  return std::nullopt;
}

Refusal delete_key(ToolContext& context, const std::string& name) {
  // Checked before the store is touched, so a call without a terminal removes nothing.
  if (!at_terminal()) {
    return "Removing a key needs you at the keyboard. Run this in a terminal, or remove " + shown(name) +
           " from the TavelQuorn menu: Keys.";
  }
  if (auto refused = refusal_of(context.keys.remove(name))) return refused;
  std::cout << name << " is removed.\n";
  return std::nullopt;
}

Refusal request_key(ToolContext& context, const std::string& name, const std::string& reason) {
  auto asked = account::request_user_key(context.folder, name, reason, account::kOnThisComputer);
  if (!asked.ok()) return std::move(asked).error();
  std::cout << "Asked for " << name << ". Add it from the TavelQuorn menu: Keys.\n";
  return std::nullopt;
}

Refusal send_keys(ToolContext& context, const std::string& word) {
  // Only reads the choice, so it returns before the on/off check, which would reject the word.
  if (word == "status") {
    std::cout << (account::send_keys_chosen(context.folder) ? "Sending keys to other computers."
                                                            : "Not sending keys to other computers.")
              << "\n";
    return std::nullopt;
  }
  // Needed because the next line would take any other word, such as "On", for off.
  if (word != "on" && word != "off") return std::string("use: tavelquorn_secret send on|off|status");
  const bool on = word == "on";
  auto saved = account::save_send_keys_choice(context.folder, on);
  if (!saved.ok()) return saved.error().display();
  std::cout << (on ? "Keys will be sent to your other computers, except any marked this computer only."
                   : "Keys will no longer be sent from this computer.")
            << "\n";
  return std::nullopt;
}

Refusal local_key(ToolContext& context, const std::string& name, const std::string& word) {
  // Same guard as in send_keys: a mistyped word must not count as "off" and let the key be sent
  // again.
  if (word != "on" && word != "off") return std::string(kUsage);
  const bool on = word == "on";
  if (auto refused = refusal_of(context.keys.set_local_only(name, on))) return refused;
  if (on) {
    // The mark acts on later sending only, so the person is told that copies elsewhere remain.
    std::cout << "This key is now kept on this computer only and won't be sent again. Your other computers keep "
                 "the copy they already have until you remove it there. If one of them was lost or stolen, replace "
                 "the key itself with the service that issued it.\n";
  } else {
    std::cout << name << " will be sent to your other computers again.\n";
  }
  return std::nullopt;
}

// Allows a program at once when a person confirms at a terminal; otherwise it records an ask that
// waits for an answer in the menu. The word is resolved first, so the question, the ask and the
// permission all carry the same resolved text.
Refusal allow_key(ToolContext& context, const std::string& name, const std::string& program_word) {
  if (auto refused = account::validate_key_name(name)) return refused;
  auto resolved = resolve_program(program_word);
  if (!resolved.ok()) return std::move(resolved).error();
  // Refers into `resolved`, which must outlive its uses below.
  const std::string& program = resolved->text;
  if (!at_terminal()) {
    if (auto refused = refusal_of(account::add_program_ask(context.folder, name, program))) return refused;
    // Returned as a refusal although the ask was stored, because the program may not be given the
    // key yet; a caller must not read this as success.
    return shown(program) + " is now waiting for your OK in the TavelQuorn menu: Keys.";
  }
  if (!confirm_run_program(name, program)) return std::string("Not allowed.");
  if (auto refused = refusal_of(account::allow_program(context.folder, name, program))) return refused;
  std::cout << shown(program) << " can now be given " << name << ".\n";
  return std::nullopt;
}

// Resolves the word as allow_key does, so the text to withdraw is formed the same way as the text
// that was allowed. It asks for no terminal or confirmation, since it only takes a permission
// away.
Refusal disallow_key(ToolContext& context, const std::string& name, const std::string& program_word) {
  auto resolved = resolve_program(program_word);
  if (!resolved.ok()) return std::move(resolved).error();
  const std::string& program = resolved->text;
  if (auto refused = refusal_of(account::disallow_program(context.folder, name, program))) return refused;
  std::cout << shown(program) << " can no longer be given " << name << ".\n";
  return std::nullopt;
}

}  // namespace tq::secret_tool
