/*
 * Carries out the organisation commands. Each one turns what the user typed into ids where needed,
 * makes its account call, and prints its success text only after that call succeeded; an error
 * goes back as the Outcome's message. resolve_member_account is the shared first step of approve,
 * remove and grant, so these take an e-mail address or an account id. Approving is the one command
 * that stops to ask.
 */
#include "org_commands.h"

#include <iostream>

#include "account/ids.h"
#include "account/service_requests.h"
#include "account/wire_fields.h"
#include "account_pages/org_flows.h"
#include "account_pages/org_membership.h"
#include "account_pages/page_json.h"
#include "base/text.h"

namespace tq::account_tool {

namespace ap = account_pages;
using Json = nlohmann::ordered_json;

namespace {

// Where people manage an organisation on the account website.
constexpr const char* kOrgPage = "https://tavelquorn.app/account/organizations";

std::string joined_words(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// "page?invite=AB12#top" gives "AB12". A bare "AB12" has no piece starting with "invite=" and
// comes back whole, only trimmed. A link whose "invite=" is empty gives an empty code, not the
// whole link.
std::string invite_code_from_input(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  return piece_value(trimmed, "?&#", "invite=").value_or(std::string(trimmed));
}

// Turns a member as typed into an account id. A valid ULID is returned at once, with no request
// and no check that it belongs to the organisation. Anything else is taken as an e-mail address
// and looked up in the organisation's state, ignoring ASCII case.
Result<std::string, std::string> resolve_member_account(Tool& tool, const std::string& org_id,
                                                        const std::string& member) {
  if (account::is_valid_ulid(member)) return member;
  auto state = ap::fetch_org_state(tool.account, org_id);
  if (!state.ok()) return make_err(state.error().display());
  if (const Json* members = ap::array_member(*state, "members")) {
    for (const Json& m : *members) {
      if (!m.is_object()) continue;
      const auto email = account::text_member(m, "email");
      if (!email || !base::equals_ignore_ascii_case(*email, member)) continue;
      if (auto id = account::text_member(m, "account")) return *id;
      // The first entry with the address decides. If it has no account id the search ends here
      // with the error below, and later entries aren't tried.
      break;
    }
  }
  return make_err("No member or pending member with the address " + base::displayable_text(member) + ".");
}

Outcome org_show(Tool& tool, const std::string& org_id) {
  auto state = ap::fetch_org_state(tool.account, org_id);
  if (!state.ok()) return fail(state.error().display());
  print_json_result(*state);
  return {};
}

Outcome org_create(Tool& tool, const std::string& name) {
  auto id = ap::create_org(tool.account, name);
  if (!id.ok()) return fail(id.error().display());
  std::cout << "Created " << base::displayable_text(name) << " (" << *id << "). Invite people from " << kOrgPage
            << " or with the API.\n";
  return {};
}

Outcome org_accept(Tool& tool, const std::string& invitation) {
  auto answer = ap::accept_org_invite(tool.account, invite_code_from_input(invitation));
  if (!answer.ok()) return fail(answer.error().display());
  std::vector<std::string> words;
  if (const Json* list = ap::array_member(*answer, "team_words")) {
    // Elements that aren't strings are skipped, and each word is made displayable here because
    // joined_words puts them together unfiltered.
    for (const Json& w : *list) {
      if (w.is_string()) words.push_back(base::displayable_text(w.get<std::string>()));
    }
  }
  const std::string org_name =
      answer->is_object() ? account::text_member(*answer, "org_name").value_or("the organization") : "the organization";
  std::cout << "Accepted. Someone who manages " << base::displayable_text(org_name)
            << " approves you in their TavelQuorn app.\nIf they want to check it's you, they'll see these words: "
            << joined_words(words) << "\n";
  return {};
}

Outcome org_leave(Tool& tool, const std::string& org_id) {
  if (auto left = account::leave_org(tool.account, org_id); !left.ok()) return fail(left.error().display());
  std::cout << "You left. What you already had stays on your computers.\n";
  return {};
}

// The role is "member" unless --role was given. The printed follow-up command names the person by
// address, which org_approve can resolve.
Outcome org_invite(Tool& tool, const std::string& org_id, const std::string& email) {
  auto invited = account::invite_to_org(tool.account, org_id, email, tool.options.role.value_or("member"));
  if (!invited.ok()) return fail(invited.error().display());
  const std::string shown = base::displayable_text(email);
  std::cout << "Invited " << shown << ". Once they accept, approve them with: tavelquorn_account org approve " << org_id
            << " " << shown << "\n";
  return {};
}

// Works in two steps: prepare yields the team words, and commit records that same prepared value
// after the user has confirmed them. Preparing again in between would break the link between the
// words shown and what is recorded.
Outcome org_approve(Tool& tool, const std::string& org_id, const std::string& member) {
  auto account_id = resolve_member_account(tool, org_id, member);
  if (!account_id.ok()) return fail(account_id.error());
  auto prepared = ap::prepare_org_member(tool.account, org_id, *account_id, tool.options.role.value_or("member"));
  if (!prepared.ok()) return fail(prepared.error().display());
  // The words are compared before anything is signed: a "no" records nothing.
  std::cout << "Approving " << base::displayable_text(member) << ". They should see these team words on their "
            << "computer:\n\n    " << joined_words(prepared->team_words) << "\n\n";
  // prompt_line gives an empty text at the end of input, so a run without anyone to answer ends as
  // not approved.
  if (!is_yes(prompt_line("Do they match? Type yes to approve: "))) return fail("Not approved. Nothing was recorded.");
  if (auto recorded = ap::commit_org_member(tool.account, *prepared); !recorded.ok()) {
    return fail(recorded.error().display());
  }
  std::cout << "Approved. Team words: " << joined_words(prepared->team_words)
            << " (they see the same on their computer).\n";
  return {};
}

// Removal is recorded as a member entry with "removed" in the place of a role, so --role has no
// effect here. No question is asked first.
Outcome org_remove(Tool& tool, const std::string& org_id, const std::string& member) {
  auto account_id = resolve_member_account(tool, org_id, member);
  if (!account_id.ok()) return fail(account_id.error());
  auto words = ap::record_org_member(tool.account, org_id, *account_id, "removed");
  if (!words.ok()) return fail(words.error().display());
  std::cout << "Removed. Their access ends now; shared partitions get a new key.\n";
  return {};
}

Outcome org_confirm_removals(Tool& tool, const std::string& org_id) {
  auto count = ap::confirm_org_removals(tool.account, org_id);
  if (!count.ok()) return fail(count.error().display());
  std::cout << "Recorded " << *count << ". Shared partitions get a new key on the next sync.\n";
  return {};
}

// The member is resolved before the partition, so an unknown member is reported first. With an
// e-mail address and a partition name the organisation's state is fetched twice, once for each
// lookup. The access word is passed on as typed.
Outcome org_grant(Tool& tool, const std::string& org_id, const std::string& partition, const std::string& member,
                  const std::string& access) {
  auto account_id = resolve_member_account(tool, org_id, member);
  if (!account_id.ok()) return fail(account_id.error());
  std::string partition_id = partition;
  if (!account::is_valid_ulid(partition)) {
    auto state = ap::fetch_org_state(tool.account, org_id);
    if (!state.ok()) return fail(state.error().display());
    std::optional<std::string> found;
    if (const Json* partitions = ap::array_member(*state, "partitions")) {
      for (const Json& p : *partitions) {
        // Partition names must match exactly, letter case included, unlike addresses. A missing
        // name is an empty optional and equals no typed name, not even an empty one.
        if (p.is_object() && account::text_member(p, "name") == std::optional<std::string>(partition)) {
          found = account::text_member(p, "id");
          break;
        }
      }
    }
    // Also reached when the matching entry has no id, since the search stops at the first match.
    if (!found) return fail("No shared partition named " + base::displayable_text(partition) + ".");
    partition_id = *found;
  }
  if (auto granted = ap::grant_org_access(tool.account, org_id, partition_id, *account_id, access); !granted.ok()) {
    return fail(granted.error().display());
  }
  std::cout << "Done.\n";
  return {};
}

}  // namespace tq::account_tool
