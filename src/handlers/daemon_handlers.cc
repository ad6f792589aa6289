/*
 * Gathers the handler functions of the memory, recall, partition, secret, live and status tools
 * into one table of function addresses, so that code holding the table can call a tool without
 * including its header.
 */
#include "handlers/daemon_handlers.h"

#include "handlers/status/diagnostics_tool.h"
#include "handlers/memory/expand_tool.h"
#include "handlers/memory/forget_tool.h"
#include "handlers/memory/list_memories_tool.h"
#include "handlers/live/launch_tool.h"
#include "handlers/live/live_domain_tools.h"
#include "handlers/live/live_inbox_tools.h"
#include "handlers/live/live_site_tools.h"
#include "handlers/partitions/partition_tools.h"
#include "handlers/status/ping_tool.h"
#include "handlers/recall/recall_tool.h"
#include "handlers/memory/remember_tool.h"
#include "handlers/live/storage_tools.h"
#include "handlers/secrets/secret_tools.h"
#include "handlers/status/usage_tool.h"

namespace tq::handlers {

// Builds a fresh table on each call and returns it by value; no handler runs here. The assignments
// don't depend on each other, so their order is free. A new tool needs its header included above
// and its own line here, or its entry keeps whatever HandlerTable starts it with. A handler whose
// signature doesn't fit its field fails to compile.
HandlerTable daemon_handler_table() {
  HandlerTable table;
  table.remember = &remember;
  table.recall = &recall;
  table.list_memories = &list_memories;
  table.forget = &forget;
  table.expand = &expand;
  table.partition_list = &partition_list;
  table.launch = &launch;
  table.live_sites = &live_sites;
  table.live_site_publish = &live_site_publish;
  table.live_site_preview = &live_site_preview;
  table.live_site_rollback = &live_site_rollback;
  table.live_site_stats = &live_site_stats;
  table.live_inbox = &live_inbox;
  table.live_site_delete = &live_site_delete;
  table.live_domain = &live_domain;
  table.live_domain_search = &live_domain_search;
  table.storage_list = &storage_list;
  table.storage_save = &storage_save;
  table.storage_fetch = &storage_fetch;
  table.partition_create = &partition_create;
  table.secret_request = &secret_request;
  table.secret_list = &secret_list;
  table.partition_rename = &partition_rename;
  table.partition_archive = &partition_archive;
  table.partition_restore = &partition_restore;
  table.partition_use = &partition_use;
  table.usage = &usage;
  table.diagnostics = &diagnostics;
  table.ping = &ping;
  return table;
}

}  // namespace tq::handlers
