// The account tool's organisation commands: show, create, accept, leave,
// invite, approve, remove, confirm removals and grant, with members named
// by account id or e-mail address and partitions by id or shared name.
// Sharing a partition goes through the daemon (service_commands.h).
#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "tool.h"

namespace tq::account_tool {

// The code of a pasted invitation link ("invite=" in its query), else the
// trimmed text.
std::string invite_code_from_input(std::string_view text);
Result<std::string, std::string> resolve_member_account(Tool& tool, const std::string& org_id,
                                                        const std::string& member);

Outcome org_show(Tool& tool, const std::string& org_id);
Outcome org_create(Tool& tool, const std::string& name);
Outcome org_accept(Tool& tool, const std::string& invitation);
Outcome org_leave(Tool& tool, const std::string& org_id);
Outcome org_invite(Tool& tool, const std::string& org_id, const std::string& email);
Outcome org_approve(Tool& tool, const std::string& org_id, const std::string& member);
Outcome org_remove(Tool& tool, const std::string& org_id, const std::string& member);
Outcome org_confirm_removals(Tool& tool, const std::string& org_id);
Outcome org_grant(Tool& tool, const std::string& org_id, const std::string& partition, const std::string& member,
                  const std::string& access);

}  // namespace tq::account_tool
