/*
 * Prints the status report and the device, organisation and relay client lists for people to read.
 * The status and device reports take typed values, the other two walk JSON answers with
 * each_element and text_or, so a missing array or member leaves a gap or a fallback and doesn't
 * stop the listing. Names, ids and states from the service go through shown before they reach the
 * terminal, and a new field of that kind should do the same.
 */
#include "listings.h"

#include <iostream>
#include <string>

#include "account/roster.h"
#include "account/wire_fields.h"
#include "account_pages/page_json.h"
#include "base/text.h"

namespace tq::account_tool {

using Json = nlohmann::ordered_json;

namespace {

// Pads on the right, counting bytes: "active" at width 9 gets three spaces. A longer text isn't
// cut and pushes the rest of its line to the right.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Texts from the service are shown as text: a name cannot start a new line
// or drive the terminal.
std::string shown(const std::string& text) { return base::displayable_text(text); }

// Reads one text member for display. A value that isn't an object gives the fallback, and the
// result is filtered by shown either way.
std::string text_or(const Json& value, const char* name, const std::string& fallback) {
  return shown(value.is_object() ? account::text_member(value, name).value_or(fallback) : fallback);
}

template <typename Each>
void each_element(const Json& answer, const char* name, Each each) {
  if (const Json* list = account_pages::array_member(answer, name)) {
    for (const Json& item : *list) each(item);
  }
}

}  // namespace

void print_status(const account::Account& account) {
  const account::AccountState& s = account.state;
  // Returning here is what allows the account id to be dereferenced below without another check.
  if (!s.account_id) {
    std::cout << "Not signed in. Local TavelQuorn works fully without an account.\n"
                 "Sign in: tavelquorn_account sign-in you@example.com\n";
    return;
  }
  // The state this computer's own roster check records once the signed
  // log shows it removed.
  const bool removed = s.device_state == "revoked";
  std::cout << "Account   " << shown(s.email.value_or("?")) << " (" << shown(*s.account_id) << ")\n"
            << "Server    " << account.api_base << "\n"
            << "Device    " << shown(s.device_id.value_or("?")) << " ("
            << (removed ? std::string("removed") : shown(s.device_state.value_or("?"))) << ")\n"
            << "Vault     key version " << s.vault_key_version << "\n";
  if (removed) std::cout << account::kRemovedComputerMessage << "\n";
}

void print_device_list(const std::vector<account_pages::DeviceView>& devices) {
  bool unchecked = false;
  for (const account_pages::DeviceView& d : devices) {
    std::cout << (d.is_this_device ? "*" : " ") << " " << padded(shown(d.state), 9) << " "
              << padded(shown(d.platform), 8) << " " << shown(d.name);
    // Only a roster this computer could check may call a device a stranger:
    // advice to remove computers on the service's word alone would remove
    // the account's real ones.
    if (d.state == "active" && d.roster_ok == false) std::cout << "  (NOT on the trusted roster: remove it)";
    // roster_ok is read as an optional: `== false` above matches a check that was made and failed,
    // `!` here matches no check at all. One unchecked device is enough for the note after the
    // list.
    unchecked = unchecked || !d.roster_ok;
    std::cout << "\n    id " << shown(d.id) << "\n";
    if (d.pairing_words) {
      std::cout << "    pairing words:";
      for (const std::string& w : *d.pairing_words) std::cout << " " << shown(w);
      std::cout << "\n";
    }
  }
  if (unchecked) {
    std::cout << "This computer holds no vault key yet, so it can't check these against the trusted roster.\n";
  }
}

void print_org_list(const Json& answer) {
  each_element(answer, "orgs", [](const Json& org) {
    std::cout << text_or(org, "id", "") << "  " << text_or(org, "name", "") << "  (" << text_or(org, "role", "");
    if (text_or(org, "state", "") == "pending") std::cout << ", waiting for approval";
    std::cout << ")\n";
  });
  // The id is printed twice, the second time inside a command the reader can copy to accept the
  // invitation.
  each_element(answer, "invites", [](const Json& invite) {
    const std::string id = text_or(invite, "id", "");
    std::cout << "Invitation " << id << ": join " << text_or(invite, "org_name", "") << " as "
              << text_or(invite, "role", "") << " (tavelquorn_account org accept " << id << ")\n";
  });
}

void print_relay_clients(const Json& answer) {
  const Json* clients = account_pages::array_member(answer, "clients");
  // An answer without a "clients" array and one with an empty array print the same line.
  if (!clients || clients->empty()) {
    std::cout << "No hosted clients are connected through the relay.\n";
    return;
  }
  for (const Json& c : *clients) {
    const int64_t calls = c.is_object() ? account::integer_member<int64_t>(c, "calls_today").value_or(0) : 0;
    std::cout << text_or(c, "id", "") << "  " << text_or(c, "client_name", "client") << " -> "
              << text_or(c, "device_name", "a device") << "  (" << calls << " calls today)";
    // Only an explicit false marks a client as waiting; a missing member or another type prints as
    // an ordinary client. contains must come first, since operator[] on a const object requires
    // the key to exist.
    if (c.is_object() && c.contains("approved") && c["approved"] == Json(false)) {
      std::string hosts;
      // Joins the hosts as "a, b", skipping elements that aren't strings. The separator depends on
      // the text gathered so far, so a skipped first element leaves no stray comma.
      each_element(c, "redirect_hosts", [&](const Json& h) {
        if (!h.is_string()) return;
        if (!hosts.empty()) hosts += ", ";
        hosts += shown(h.get<std::string>());
      });
      std::cout << "  WAITING since " << text_or(c, "connected_at", "?") << " (sends people back to " << hosts
                << "): allow it with relay-allow <id> on that computer, only if you connected it yourself";
    }
    std::cout << "\n";
  }
}

}  // namespace tq::account_tool
