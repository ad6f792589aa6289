/*
 * Runs the dialogue that takes a computer from sign-in to holding the vault key, and the commands
 * that approve, reject or remove a computer. Both sign-in routes build a proof, hand it to
 * complete_sign_in and end in after_sign_in, which finishes, creates the vault, or shows pairing
 * words and waits. Pairing keeps a fixed order: show the words, get a yes, call confirm_pairing,
 * then poll for the keys. confirm_command and sync_command pick up a pairing that stopped partway,
 * from the state in tool.account.
 */
#include "sign_in_commands.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "account/vault_receive.h"
#include "account_pages/browser_open.h"
#include "account_pages/devices.h"
#include "account_pages/sign_in.h"
#include "base/text.h"
#include "service_commands.h"
#include "vault_commands.h"

namespace tq::account_tool {

namespace ap = account_pages;

namespace {

// Counted in slept seconds, not clock time: with a 2-second poll the total reaches 900 after 450
// sleeps, and the next unready answer makes it 902 and ends the wait.
constexpr int kBrowserWaitSeconds = 900;
constexpr auto kBrowserPoll = std::chrono::seconds(2);
// 180 attempts with 5 seconds between them make 900 seconds, the 15 minutes named in the message
// that ends the wait. Change the three together.
constexpr int kApprovalAttempts = 180;
constexpr auto kApprovalPoll = std::chrono::seconds(5);

std::string joined(const account::PairingWords& words, const char* between) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += between;
    out += w;
  }
  return out;
}

// Keys alone do not make this computer a member: only an active one
// syncs, so a receipt that left it otherwise is told as the failure it is.
std::optional<std::string> still_not_active(const Tool& tool, int32_t newest) {
  // A missing device state compares unequal to "active" too, so it is reported as not active, with
  // "no state" in the message.
  if (tool.account.state.device_state == std::optional<std::string>("active")) return std::nullopt;
  return "This computer holds vault key versions up to " + std::to_string(newest) +
         " but isn't active on the account (" + tool.account.state.device_state.value_or("no state") +
         "), so it doesn't sync. Approve it on one of your other computers, then run `tavelquorn_account sync`.";
}

// Words made anew after a rotation are shown, and nothing is confirmed
// with them until the person compared them again.
Outcome words_changed(const account::PairingWords& words) {
  // Returning a failure here ends the command before confirm_pairing or a further wait, so a yes
  // given for the old words doesn't carry over to the new ones.
  std::cout << "\nThis computer's words are now:\n\n    " << joined(words, "  ") << "\n\n";
  return fail(std::string(ap::kPairingWordsChanged) + " Run `tavelquorn_account confirm` once they match.");
}

// Polls for the vault keys until they arrive, an error other than "hasn't arrived" comes back, the
// pairing words change, or the attempts run out. The pairing must be confirmed before this is
// called.
Outcome wait_for_device_approval(Tool& tool) {
  std::cout << "Now approve it on the other computer. Waiting (Ctrl-C to stop; `tavelquorn_account sync` "
               "resumes)\u2026\n";
  std::cout.flush();
  for (int attempt = 0; attempt < kApprovalAttempts; ++attempt) {
    auto received = account::receive_vault_keys(tool.account);
    if (received.ok()) {
      // Checked before the wake and the success message: received keys with a device state other
      // than "active" end the wait as a failure.
      if (auto why = still_not_active(tool, *received)) return fail(*why);
      wake_sync_round();
      std::cout << "Approved. This computer holds vault key versions up to " << *received << ".\n";
      return {};
    }
    const std::string text = received.error().display();
    // The phrase in the error's text is what tells "not yet" from a real failure. If that wording
    // changes, the first poll ends the wait with an error.
    if (text.find("hasn't arrived") == std::string::npos) return fail(text);
    // The words are looked up again on each pass because the key can change during the wait. A
    // failed lookup is ignored, and the next pass tries again.
    auto pairing = ap::this_device_pairing_words(tool.account);
    if (pairing.ok() && pairing->key_changed) return words_changed(pairing->words);
    std::this_thread::sleep_for(kApprovalPoll);
  }
  return fail("Still not approved after 15 minutes. Run `tavelquorn_account sync` once it is.");
}

// Shared end of both sign-in routes. Each kind either completes here or leads to the one step
// still missing: creating the vault or pairing.
Outcome after_sign_in(Tool& tool, const ap::SignInOutcome& outcome) {
  switch (outcome.kind) {
    case ap::SignInOutcome::Kind::kActive:
      wake_sync_round();
      std::cout << "Signed in. This computer is active and holds the vault key.\n";
      return {};
    case ap::SignInOutcome::Kind::kFirstDevice: {
      std::cout << "\nThis is the first computer on your TavelQuorn account, so it creates the vault.\n"
                   "If you already use TavelQuorn on another computer, stop: something is wrong.\n";
      // The account is already signed in at this point, so an answer other than yes leaves that
      // sign-in in place; the message names the command that undoes it.
      if (!is_yes(prompt_line("Create the vault here? Type yes: "))) {
        return fail("Not created. Sign out with `tavelquorn_account sign-out --remove-device`.");
      }
      return create_vault_command(tool);
    }
    case ap::SignInOutcome::Kind::kPairing:
      std::cout << "\nThis computer needs approval from one of your other computers.\n"
                   "On that computer, open TavelQuorn > Account (or run `tavelquorn_account devices`).\n"
                   "It will show six words for this computer. They must match these exactly:\n\n"
                << "    " << joined(outcome.words, "  ") << "\n\n";
      if (!is_yes(prompt_line("Once the other computer shows the same words, type yes: "))) {
        return fail("Not confirmed. Nothing was accepted. Run `tavelquorn_account confirm` once you've compared.");
      }
      // Reached only after the person said the words match. Confirming comes before the wait,
      // which polls for keys on the strength of that confirmation.
      if (auto confirmed = ap::confirm_pairing(tool.account); !confirmed.ok()) return fail(confirmed.error().display());
      return wait_for_device_approval(tool);
  }
  return {};
}

// Needs tool.options.provider to be set, since it is dereferenced without a test; sign_in_command
// calls this only when it is.
Outcome browser_sign_in(Tool& tool, const std::string& email) {
  auto start = ap::start_social_sign_in(tool.account, *tool.options.provider, email);
  if (!start.ok()) return fail(start.error().display());
  std::cout << "Sign in in your browser. If it didn't open, go to:\n" << start->url << "\n\n" << start->url << "\n";
  std::cout.flush();
  (void)ap::open_in_browser(start->url);
  std::cout << "Waiting for the browser to finish (Ctrl-C to give up)...\n";
  std::cout.flush();
  int waited = 0;
  for (;;) {
    // An error ends the sign-in, false means the browser isn't finished yet, and true leaves the
    // loop.
    auto ready = ap::resolve_social_sign_in(tool.account, start->start_id, start->poll_secret);
    if (!ready.ok()) return fail(ready.error().display());
    if (*ready) break;
    waited += static_cast<int>(kBrowserPoll.count());
    if (waited > kBrowserWaitSeconds) return fail("The browser sign-in took too long. Start again.");
    std::this_thread::sleep_for(kBrowserPoll);
  }
  // The start id and poll secret stand as the proof here, in place of the token or typed code of
  // the e-mail route.
  ap::SignInProof proof;
  proof.start_id = start->start_id;
  proof.poll_secret = start->poll_secret;
  auto outcome = ap::complete_sign_in(tool.account, proof);
  if (!outcome.ok()) return fail(outcome.error().display());
  return after_sign_in(tool, *outcome);
}

}  // namespace

std::optional<std::string> sign_in_token_of(std::string_view answer) {
  // A bare token is returned whole. Other input is searched for a "token=" piece, as in a pasted
  // link; when there is none, sign_in_command treats the answer as a code.
  if (answer.size() >= ap::kSignInTokenPrefix.size() && answer.starts_with(ap::kSignInTokenPrefix)) {
    return std::string(answer);
  }
  return piece_value(answer, "?&", "token=");
}

Outcome sign_in_command(Tool& tool, const std::string& email) {
  if (tool.options.provider) return browser_sign_in(tool, email);
  auto start_id = ap::start_email_sign_in(tool.account, email);
  if (!start_id.ok()) return fail(start_id.error().display());
  std::cout << "Sent a sign-in email to " << base::displayable_text(email) << ".\n";
  const std::string answer = prompt_line("Type the 6-digit code, or paste the link: ");
  ap::SignInProof proof;
  // A token is sent alone, but a code goes with the start id of the e-mail request it answers.
  if (auto token = sign_in_token_of(answer)) {
    proof.token = std::move(token);
  } else {
    proof.start_id = *start_id;
    proof.code = answer;
  }
  auto outcome = ap::complete_sign_in(tool.account, proof);
  if (!outcome.ok()) return fail(outcome.error().display());
  return after_sign_in(tool, *outcome);
}

Outcome confirm_command(Tool& tool) {
  // Running this command counts as saying the words match, so words not yet confirmed are first
  // checked for a key change. Once confirmed, a second run skips the check and goes on to the
  // wait.
  if (tool.account.state.pending_fingerprint && !tool.account.state.pairing_confirmed) {
    auto pairing = ap::this_device_pairing_words(tool.account);
    if (!pairing.ok()) return fail(pairing.error().display());
    if (pairing->key_changed) return words_changed(pairing->words);
  }
  if (auto confirmed = ap::confirm_pairing(tool.account); !confirmed.ok()) return fail(confirmed.error().display());
  return wait_for_device_approval(tool);
}

Outcome sync_command(Tool& tool) {
  auto received = account::receive_vault_keys(tool.account);
  if (!received.ok()) return fail(received.error().display());
  // It may be the step that finished this computer's approval.
  wake_sync_round();
  if (auto why = still_not_active(tool, *received)) return fail(*why);
  std::cout << "Holding vault key versions up to " << *received << ".\n";
  return {};
}

Outcome approve_command(Tool& tool, const std::string& device_id) {
  // Filled either from the command line, with no listing and no question, or from the device list
  // after a yes. approve_device receives them the same way in both cases.
  std::vector<std::string> words;
  if (tool.options.words) {
    std::string_view rest = *tool.options.words;
    size_t i = 0;
    while (i < rest.size()) {
      size_t space = 0;
      // white_space_at puts the length of the white space in space, so one that takes several
      // bytes is skipped whole. For "  ab cd", i moves to 2, "ab" is cut from 2 to 4, then "cd"
      // from 5 to 7.
      if (base::white_space_at(rest, i, &space)) {
        i += space;
        continue;
      }
      size_t end = i;
      while (end < rest.size() && !base::white_space_at(rest, end, &space)) ++end;
      words.emplace_back(rest.substr(i, end - i));
      i = end;
    }
  } else {
    auto devices = ap::list_devices(tool.account);
    if (!devices.ok()) return fail(devices.error().display());
    // Points into the devices list, which ends with this branch; the words are therefore copied
    // out before it closes.
    const ap::DeviceView* device = nullptr;
    for (const ap::DeviceView& d : *devices) {
      if (d.id == device_id) {
        device = &d;
        break;
      }
    }
    if (!device) return fail("No such device.");
    // Pairing words are present only on a device that can be approved, so their absence stops the
    // command before the question.
    if (!device->pairing_words) return fail("That device is not waiting for approval.");
    std::cout << "Approving \"" << base::displayable_text(device->name) << "\" ("
              << base::displayable_text(device->platform) << ").\n"
              << "The new computer should be showing exactly these words:\n\n"
              << "    " << joined(*device->pairing_words, "  ") << "\n\n";
    if (!is_yes(prompt_line("Do they match? Type yes to approve: "))) return fail("Not approved.");
    words.assign(device->pairing_words->begin(), device->pairing_words->end());
  }
  if (auto approved = ap::approve_device(tool.account, device_id, words); !approved.ok()) {
    return fail(approved.error().display());
  }
  std::cout << "Approved. The new computer now holds the vault key.\n";
  return {};
}

Outcome reject_command(Tool& tool, const std::string& device_id) {
  if (auto rejected = ap::reject_device(tool.account, device_id); !rejected.ok()) return fail(rejected.error().display());
  std::cout << "Rejected.\n";
  return {};
}

Outcome remove_command(Tool& tool, const std::string& device_id) {
  ap::CatchUp catch_up = ap::daemon_catch_up();
  // Called only if a catch-up round is needed, and flushed so that the notice shows before the
  // wait rather than after it.
  catch_up.before_first_round = [] {
    std::cout << "This computer is behind on sync. Catching up first...\n";
    std::cout.flush();
  };
  auto removed = ap::remove_device_after_sync(tool.account, device_id, catch_up);
  if (!removed.ok()) return fail(removed.error());
  // The result tells whether the vault key was rotated. Only then does the message speak of new
  // data being out of reach and of keys to replace.
  if (!*removed) {
    std::cout << "Removed.\n";
  } else {
    std::cout << "Removed. The vault key was rotated; that device can't read anything new.\n"
                 "The computer you removed could already read the keys it had synced. Replace those keys with the "
                 "services that issued them.\n";
  }
  return {};
}

}  // namespace tq::account_tool
