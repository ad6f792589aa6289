/*
 * Takes TavelQuorn's entries out of the AI clients' configuration files and writes an indented
 * line for what it finds or fails to do. Outside the Claude Desktop step, nothing is changed
 * before `entry_runs_inside` accepts the file for the given bundle, so the entries of another
 * installation stay. The removal calls give either an error or an outcome, which the report
 * functions turn into text. Both public steps return nothing: a failure is told in the output
 * alone, and the files after it are still tried.
 */
#include <string>
#include <system_error>

#include "client_config/claude_code_plugin.h"
#include "client_config/client_id.h"
#include "client_config/client_paths.h"
#include "client_config/entry_removal.h"
#include "client_config/entry_stores.h"
#include "client_config/extra_clients.h"
#include "client_config/file_facts.h"
#include "client_config/mcp_entry.h"
#include "local_state/project_entries.h"
#include "steps.h"

namespace tq::uninstall {
namespace {

using client_config::EntryRemoval;
using client_config::entry_runs_inside;
using client_config::kExtraClientOrder;

std::string shown(const fs::path& path) { return client_config::display_path(path); }

// Cursor gets a line whatever the outcome, so a missing file and a missing entry share one here,
// where report_file_removal stays silent for both.
void report_cursor(const fs::path& config, const client_config::RemovalResult& result, std::ostream& out) {
  // `value()` may be read only once `ok()` holds. An unreadable file or a foreign shape is no
  // error in this sense: it arrives as an ordinary outcome and means the file was left alone.
  if (!result.ok()) {
    out << "  couldn't update " << shown(config) << ": " << result.error().message() << "\n";
    return;
  }
  switch (result.value()) {
    case EntryRemoval::kUnreadable: out << "  " << shown(config) << " isn't valid JSON; left it untouched.\n"; break;
    case EntryRemoval::kForeignShape:
      out << "  a `tavelquorn` entry in " << shown(config) << " doesn't match the shape setup writes; left it alone.\n";
      break;
    case EntryRemoval::kRemoved: out << "  removed the Cursor entry.\n"; break;
    case EntryRemoval::kNoFile:
    case EntryRemoval::kNoEntry: out << "  no Cursor entry to remove.\n"; break;
  }
}

// A file of another client than Cursor, or a project's, whose removed
// entry is `what` ("the Cline entry"); a file without an entry says nothing.
void report_file_removal(const std::string& what, const fs::path& config, const client_config::RemovalResult& result,
                         std::ostream& out) {
  if (!result.ok()) {
    out << "  couldn't update " << shown(config) << ": " << result.error().message() << "\n";
    return;
  }
  switch (result.value()) {
    case EntryRemoval::kUnreadable: out << "  " << shown(config) << " couldn't be read safely; left it untouched.\n"; break;
    case EntryRemoval::kForeignShape:
      out << "  a `tavelquorn` entry in " << shown(config) << " doesn't match the shape setup writes; left it alone.\n";
      break;
    case EntryRemoval::kRemoved: out << "  removed " << what << " in " << shown(config) << ".\n"; break;
    case EntryRemoval::kNoFile:
    case EntryRemoval::kNoEntry: break;
  }
}

// The projects `tavelquorn_admin setup project` wrote into, as it recorded
// them. The record goes once each was seen to (one left as it was is named
// above), and stays when a file could not be written, for the next run.
void remove_project_entries(const std::optional<fs::path>& bundle, std::ostream& out) {
  bool failed = false;
  for (const fs::path& config : daemon::recorded_project_entries()) {
    // A recorded project whose file is gone is passed over and does not count as a failure, so it
    // cannot keep the record alive forever.
    if (!client_config::path_exists(config)) continue;
    if (!entry_runs_inside(config, bundle)) continue;
    const client_config::RemovalResult removed = client_config::remove_project_entry(config);
    // Once true, `failed` stays true: with three files of which the second fails it goes false,
    // true, true. A file left alone for its shape still has an `ok()` result and does not set it.
    failed = failed || !removed.ok();
    report_file_removal("the project entry", config, removed, out);
  }
  // The record is deleted only after the loop has gone through the whole list read from it. An
  // error of the deletion is dropped, which leaves the record to be read again on the next run.
  if (const auto record = daemon::project_entries_file(); record && !failed) {
    std::error_code ec;
    fs::remove(*record, ec);
  }
}

}  // namespace

// One call handles all candidates and returns the failures as pairs of path and error, beside one
// combined outcome for the rest. What is printed depends on how many candidates there were: a
// single one needs no path in its message, several do.
void remove_claude_desktop_step(const std::optional<fs::path>& config_override, std::ostream& out) {
  const std::vector<fs::path> candidates = client_config::claude_desktop_configs(config_override);
  const client_config::ClaudeDesktopRemoval removal = client_config::remove_claude_desktop_entries(candidates);
  if (candidates.size() == 1 && !removal.failures.empty()) {
    out << "  couldn't update the Claude Desktop configuration file: " << removal.failures[0].second.message() << "\n";
    return;
  }
  // With several files, each failed one is named: a failure is never
  // hidden behind another file's outcome.
  for (const auto& [path, error] : removal.failures) {
    out << "  couldn't update the Claude Desktop configuration file " << shown(path) << ": " << error.message()
        << "\n";
  }
  // When each candidate failed there is no outcome left to tell: two failures of two stop here,
  // one of two goes on to the combined line. The test for an empty list matters when there are no
  // candidates, as 0 == 0 would otherwise end the step without a word.
  if (!removal.failures.empty() && removal.failures.size() == candidates.size()) return;
  switch (removal.combined) {
    case EntryRemoval::kNoFile: out << "  no Claude Desktop configuration file exists; nothing to remove.\n"; break;
    case EntryRemoval::kUnreadable:
      out << "  the Claude Desktop configuration file isn't valid JSON (or isn't a JSON object) ; left it completely "
             "untouched rather than risk damaging it.\n";
      break;
    case EntryRemoval::kNoEntry: out << "  no TavelQuorn entry was found in the Claude Desktop configuration.\n"; break;
    case EntryRemoval::kForeignShape:
      out << "  a `tavelquorn` entry exists in the Claude Desktop configuration, but it doesn't match the shape this "
             "installer writes; left it alone. If it's left over from a hand-edited or differently-installed setup, "
             "remove it yourself.\n";
      break;
    case EntryRemoval::kRemoved: out << "  removed.\n"; break;
  }
}

// Goes through Cursor, the extra clients, the Claude Code plugin and the recorded projects in
// turn. Each part checks for itself that the entry belongs to `bundle`, and a failure in one does
// not keep the next from running.
void remove_client_entries_step(const std::optional<fs::path>& bundle, std::ostream& out) {
  // The stdio program's path matters only for writing; removal reads the
  // locations alone.
  const std::optional<client_config::ClientPaths> paths =
      client_config::ClientPaths::discover(fs::path(), client_config::ClientEnv::from_process());
  // Without the paths the step ends here, before the extra clients and the recorded projects as
  // well.
  if (!paths) {
    out << "  no home directory is set; skipped Cursor and Claude Code.\n";
    return;
  }

  const fs::path cursor = paths->cursor_mcp_json();
  // The check comes before the removal because the removal call is not told the bundle: it gets
  // the file alone and could not tell this installation's entry from another's.
  if (!entry_runs_inside(cursor, bundle)) {
    out << "  no Cursor entry for this installation; left the file alone.\n";
  } else {
    report_cursor(cursor, client_config::remove_client_server_entry(cursor), out);
  }

  const client_config::ExtraClientContext context = client_config::extra_client_context(*paths);
  for (const client_config::ClientId client : kExtraClientOrder) {
    // A client can have several configuration files, and each is checked and reported by itself.
    // Those that don't exist or run another installation are passed over silently, so the output
    // names just the clients that had something to remove.
    for (const fs::path& config : client_config::extra_client_config_files(client, context)) {
      if (!client_config::path_exists(config)) continue;
      if (!entry_runs_inside(config, bundle)) continue;
      report_file_removal("the " + std::string(client_config::client_display_name(client)) + " entry", config,
                          client_config::remove_extra_client_entry(config), out);
    }
  }

  // The plugin is a whole folder, so its `.mcp.json` stands for it: if the entry there runs from
  // this installation, the plugin is removed. The result then holds true when something was
  // removed and false when there was nothing.
  const fs::path plugin = paths->skill_dir();
  if (!entry_runs_inside(plugin / ".mcp.json", bundle)) {
    out << "  no Claude Code plugin for this installation; left it alone.\n";
  } else if (auto removed = client_config::remove_claude_code_plugin(*paths); !removed.ok()) {
    out << "  couldn't remove " << shown(plugin) << ": " << removed.error().message() << "\n";
  } else if (removed.value()) {
    out << "  removed the Claude Code plugin.\n";
  } else {
    out << "  no Claude Code plugin to remove.\n";
  }
  remove_project_entries(bundle, out);
}

}  // namespace tq::uninstall
