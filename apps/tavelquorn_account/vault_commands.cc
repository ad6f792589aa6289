#include "vault_commands.h"

#include <iostream>

#include "account/vault_rotate.h"
#include "account_pages/documents_folder.h"
#include "account_pages/sign_in.h"
#include "account_pages/vault_recovery.h"
#include "account_pages/vault_setup.h"
#include "account_pages/page_text.h"
#include "base/text.h"
#include "crypto/secret.h"
#include "service_commands.h"

namespace tq::account_tool {

namespace ap = account_pages;

namespace {

constexpr size_t kPhraseWords = 24;
// As much as the Account page takes from a phrase file.
constexpr size_t kMostPhraseBytes = 20'000;

void save_phrase_file(const std::vector<std::string>& words) {
  auto folder = ap::new_documents_folder("Recovery");
  if (!folder.ok()) {
    std::cout << "Couldn't save it: " << folder.error() << "\n";
    return;
  }
  const std::filesystem::path file = *folder / std::string(ap::kRecoveryPhraseFileName);
  std::string text = ap::recovery_phrase_file_text(words);
  auto written = ap::write_new_file(file, text);
  crypto::wipe(text.data(), text.size());
  if (!written.ok()) {
    std::cout << "Couldn't save it: " << written.error() << "\n";
    return;
  }
  std::cout << "Saved to " << file.string() << ". It isn't encrypted, so keep it somewhere private.\n";
}

}  // namespace

Outcome show_recovery_phrase(Tool& tool, const std::vector<std::string>& words) {
  std::cout << "\nRECOVERY PHRASE. Write these 24 words down and keep them somewhere safe.\n"
               "They are the only way back in if you lose every computer. They are not stored anywhere.\n\n"
            << ap::phrase_lines(words) << "\n\n";
  for (;;) {
    const std::string answer =
        base::ascii_lower(prompt_line("Type yes once they're written down, or save to also write them to a text file: "));
    if (answer == "yes") break;
    if (answer == "save") {
      save_phrase_file(words);
      continue;
    }
    // Once input has ended every further answer would be empty: asking
    // again would never end. The pending copy stays, so the phrase can be
    // shown again.
    if (input_ended()) {
      return fail("The recovery phrase wasn't confirmed as written down. It stays on this computer until you "
                  "do: run `tavelquorn_account create-vault` to see it again.");
    }
  }
  if (auto cleared = ap::clear_pending_recovery(tool.account); !cleared.ok()) return fail(cleared.error().display());
  return {};
}

Outcome create_vault_command(Tool& tool) {
  auto words = ap::create_vault(tool.account);
  if (!words.ok()) return fail(words.error().display());
  // Active from here, whether or not the phrase is confirmed.
  wake_sync_round();
  return show_recovery_phrase(tool, *words);
}

Outcome recover_command(Tool& tool) {
  std::cout << "Paste or type the 24 recovery words. A numbered list works as it is.\n";
  // The typed lines are kept in one wiped buffer, sized once.
  crypto::SecretBytes typed(kMostPhraseBytes);
  size_t used = 0;
  const auto collected = [&] { return crypto::text_view(typed.view().first(used)); };
  for (;;) {
    const crypto::SecretBytes line = prompt_secret_line("> ", kMostPhraseBytes);
    // The saved file has an empty line under its "#" lines: only an empty
    // line after words (or before anything) ends the phrase.
    if (line.empty() && (input_ended() || used == 0 || ap::phrase_word_count(collected()) > 0)) break;
    if (used + line.size() + 1 > typed.size()) return fail("That is too long to be a recovery phrase.");
    std::copy(line.data(), line.data() + line.size(), typed.data() + used);
    used += line.size();
    typed.data()[used++] = '\n';
    if (ap::phrase_word_count(collected()) >= kPhraseWords) break;
  }
  auto recovered = ap::recover_with_phrase(tool.account, collected());
  if (!recovered.ok()) return fail(recovered.error().display());
  wake_sync_round();
  std::cout << "Recovered. This computer is now active.\n";
  return {};
}

Outcome rotate_command(Tool& tool) {
  auto version = account::rotate_vault_key(tool.account);
  if (!version.ok()) return fail(version.error().display());
  std::cout << "Rotated to vault key version " << *version << ".\n";
  return {};
}

Outcome sign_out_command(Tool& tool) {
  auto warning = ap::sign_out(tool.account, tool.options.remove_device, tool.options.forget_keys);
  if (!warning.ok()) return fail(warning.error().display());
  std::cout << "Signed out. Local memories are untouched.\n";
  if (*warning) {
    std::cout.flush();
    std::cerr << "tavelquorn_account: " << **warning << "\n";
  }
  return {};
}

}  // namespace tq::account_tool
