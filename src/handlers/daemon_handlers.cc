#include "handlers/daemon_handlers.h"

#include "handlers/expand_tool.h"
#include "handlers/forget_tool.h"
#include "handlers/partition_tools.h"
#include "handlers/ping_tool.h"
#include "handlers/remember_tool.h"

namespace tq::handlers {

HandlerTable daemon_handler_table() {
  HandlerTable table;
  table.remember = &remember;
  table.forget = &forget;
  table.expand = &expand;
  table.partition_list = &partition_list;
  table.partition_create = &partition_create;
  table.partition_rename = &partition_rename;
  table.partition_archive = &partition_archive;
  table.partition_restore = &partition_restore;
  table.partition_use = &partition_use;
  table.ping = &ping;
  return table;
}

}  // namespace tq::handlers
