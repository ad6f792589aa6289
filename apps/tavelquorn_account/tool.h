// What every command of the account tool is handed: the account folder
// opened once for the run, and the options of the command line.
#pragma once

#include "account/account.h"
#include "command_line.h"

namespace tq::account_tool {

struct Tool {
  account::Account account;
  Options options;
};

}  // namespace tq::account_tool
