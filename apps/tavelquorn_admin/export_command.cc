/*
 * Copies saved memories from the running daemon into new files. export_command checks the
 * destination, run_export gathers every record in memory, write_layout fills a ".partial" working
 * folder, and publish renames that folder to its final name. A failure while gathering therefore
 * leaves no files, and the destination only appears once everything is written. Listed memories
 * come first, then those in the inbox, then replaced versions, with one set of seen keys shared by
 * all three passes. The summary is also what decides between exit codes 0 and 3.
 */
#include "export_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#include "admin_session.h"
#include "daemon_client/other_installation.h"
#include "base/atomic_file.h"
#include "export_destination.h"
#include "export_records.h"
#include "platform/store_naming.h"

namespace tq::admin {
namespace {

// Bounds the listing loop: 200000 pages of 50 make at most 10000000 keys if the daemon keeps to
// the page size.
constexpr uint64_t kMaxPages = 200000;
constexpr int kPageSize = 50;

// What run_export gathered. The records include pending memories and replaced versions, so the
// counters are needed to tell them apart in the summary.
struct ExportHarvest {
  std::vector<ExportRecord> records;
  // Counts listed and pending memories rebuilt from pieces; rebuilt replaced versions are not
  // added.
  uint64_t reassembled = 0;
  // Keys that were listed but gave no record when they were expanded a moment later.
  uint64_t forgotten = 0;
  uint64_t replaced_written = 0;
  // Goes up by one for each history walk that meets a gap, since the walk stops there; it does not
  // count the versions behind the gap.
  uint64_t replaced_missing = 0;
  uint64_t pending = 0;  // records of memories waiting in the inbox
  // Why the inbox could not be listed; its memories are then left out.
  std::optional<std::string> inbox_unlisted;
};

std::string error_text(const std::error_code& ec) { return ec.message(); }

Result<Json, std::string> expand(AdminSession& session, const std::string& key) {
  return call_daemon_tool(session, "expand", Json{{"key", key}, {"edges", true}, {"history", true}});
}

// Rebuilds a cut memory's text from its pieces; the record stays as it was
// on failure.
Status<std::string> expand_piece(AdminSession& session, ExportRecord& record) {
  // Collected apart from the record and moved in only after the last piece, which is how a failure
  // halfway leaves the cut text and its truncated mark in place.
  std::string text;
  for (size_t i = 0; i < record.pieces.size(); ++i) {
    const std::string& key = record.pieces[i];
    TQ_ASSIGN_OR_RETURN(Json answer, call_daemon_tool(session, "expand", Json{{"key", key}, {"piece_only", true}}));
    // Has three results: true, false, and empty for a field that is missing or not a boolean.
    // Below, a missing "found" is therefore a failure, while a missing "truncated" is not.
    const auto flag = [&answer](const char* name) {
      auto found = answer.is_object() ? answer.find(name) : answer.end();
      return answer.is_object() && found != answer.end() && found->is_boolean() ? std::optional<bool>(found->get<bool>())
                                                                               : std::nullopt;
    };
    if (flag("found") != true || flag("truncated") == true) return make_err("piece " + key + " could not be read whole");
    const std::optional<bool> glued = flag("glued");
    // Without this field there is no telling whether a space belongs between two pieces, so the
    // rebuild fails instead of guessing.
    if (!glued) return make_err(std::string("this daemon cannot return single pieces"));
    auto piece_text = answer.find("text");
    // Pieces "foo", "bar" (glued) and "baz" (not glued) give "foobar baz". The first piece gets no
    // space whatever its flag says.
    if (i > 0 && !*glued) text += " ";
    if (piece_text != answer.end() && piece_text->is_string()) text += piece_text->get<std::string>();
  }
  record.text = std::move(text);
  record.truncated = false;
  return {};
}

// The keys of every memory waiting for review in the inbox: listing leaves
// them out, yet they are saved memories too. A daemon of another
// installation refuses the list to this program as a stranger's; that, not
// the refusal's advice, is the cause to name.
Result<std::vector<std::string>, std::string> pending_keys(AdminSession& session, const fs::path& canonical_store) {
  // The inbox is asked for in a single reply with no paging, so the limit is the largest 32-bit
  // value, 4294967295.
  constexpr uint64_t kEveryPending = std::numeric_limits<uint32_t>::max();
  auto answer = session.mcp().request("tavelquorn/inbox_list", Json{{"limit", kEveryPending}},
                                      std::chrono::steady_clock::now() + kToolCallLimit);
  if (!answer.ok()) {
    if (auto other = daemon_client::refused_by_other_installation(canonical_store, answer.error())) {
      return make_err(std::move(*other));
    }
    return make_err("inbox_list failed: " + answer.error().message);
  }
  std::vector<std::string> keys;
  const Json& result = answer.value();
  // For a reply that is not an object, the iterator is only a placeholder; the test below checks
  // the type first and then never compares it.
  auto items = result.is_object() ? result.find("items") : result.end();
  // A reply without an items array is an error and not an empty inbox, so the summary can warn
  // that memories may be left out.
  if (!result.is_object() || items == result.end() || !items->is_array())
    return make_err(std::string("the daemon returned an unexpected response shape for inbox_list"));
  for (const Json& item : *items) {
    auto key = item.is_object() ? item.find("key") : item.end();
    if (item.is_object() && key != item.end() && key->is_string()) keys.push_back(key->get<std::string>());
  }
  return keys;
}

// Whether the record lies in the partitions the export was asked for, as
// list_memories reads its partition_scope: "all", "id:<id>" or a name.
bool in_partition_scope(const ExportRecord& record, const std::string& scope) {
  // "id:01AB" is compared with the partition id as "01AB"; anything else must equal the
  // partition's name exactly. Inbox records need this test because the inbox request carries no
  // partition, unlike the listing.
  if (scope == "all") return true;
  if (scope.starts_with("id:")) return record.partition_id == scope.substr(3);
  return record.partition == scope;
}

// Piece keys are recorded as well, so a piece that turns up under its own key later is not
// exported as a second memory.
void add_seen(std::set<std::string>& seen, const ExportRecord& record) {
  seen.insert(record.key);
  seen.insert(record.pieces.begin(), record.pieces.end());
}

// Gathers all records for the export without writing a file. An error in listing or expanding a
// key ends the whole run, while an inbox that cannot be listed or a long text that cannot be
// rebuilt is noted in the harvest and the run goes on.
Result<ExportHarvest, std::string> run_export(const fs::path& canonical_store, const std::string& partition,
                                              bool include_synced, bool history) {
  TQ_ASSIGN_OR_RETURN(AdminSession session, connect_admin_session(canonical_store, kExportClientName, kNotRunningMessage));
  std::vector<std::string> listed;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (uint64_t pages = 0; pages < kMaxPages; ++pages) {
    Json arguments = Json::object();
    arguments["scope"] = include_synced ? "all" : "user";
    arguments["limit"] = kPageSize;
    arguments["newest_first"] = false;
    arguments["partition_scope"] = partition;
    arguments["branch_scope"] = "all";
    if (cursor) arguments["after_key"] = *cursor;
    TQ_ASSIGN_OR_RETURN(Json page, call_daemon_tool(session, "list_memories", arguments));
    if (!page.is_object()) break;
    if (auto memories = page.find("memories"); memories != page.end() && memories->is_array()) {
      for (const Json& memory : *memories) {
        auto key = memory.is_object() ? memory.find("key") : memory.end();
        if (memory.is_object() && key != memory.end() && key->is_string()) listed.push_back(key->get<std::string>());
      }
    }
    auto next = page.find("next_cursor");
    // A missing, non-string or empty cursor marks the last page.
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    // All earlier cursors are kept, not just the previous one, so a cycle such as A, B, A is
    // caught too. It ends in an error because the listing can't be trusted to be whole.
    if (!cursors.insert(next->get<std::string>()).second) {
      return make_err(std::string("the daemon returned the same page cursor twice; stopping"));
    }
    cursor = next->get<std::string>();
  }

  ExportHarvest harvest;
  std::set<std::string> seen;
  for (const std::string& key : listed) {
    // Covers a key listed twice and the key of a piece whose memory has already been gathered.
    if (seen.count(key)) continue;
    TQ_ASSIGN_OR_RETURN(Json answer, expand(session, key));
    std::optional<ExportRecord> record = export_record_from_expand(answer, false);
    if (!record) {
      ++harvest.forgotten;
      continue;
    }
    // Only a cut text with at least two pieces can be rebuilt. If that fails, the record is still
    // exported with its cut text, and its truncated mark leads to a warning and exit code 3.
    if (record->truncated && record->pieces.size() >= 2 && expand_piece(session, *record).ok()) ++harvest.reassembled;
    seen.insert(key);
    add_seen(seen, *record);
    harvest.records.push_back(std::move(*record));
  }

  // Memories waiting in the inbox, marked as pending. A daemon that cannot
  // list them still gives every reviewed memory; the summary says so.
  auto listed_pending = pending_keys(session, canonical_store);
  if (!listed_pending.ok()) harvest.inbox_unlisted = listed_pending.error();
  const std::vector<std::string> waiting = listed_pending.ok() ? std::move(listed_pending).value()
                                                                : std::vector<std::string>();
  // Runs after the listed memories, so a key found in both places stays as it was gathered first
  // and is not marked pending.
  for (const std::string& key : waiting) {
    if (seen.count(key)) continue;
    TQ_ASSIGN_OR_RETURN(Json answer, expand(session, key));
    std::optional<ExportRecord> record = export_record_from_expand(answer, false);
    // An inbox key that no longer gives a record is passed over without being counted as
    // forgotten.
    if (!record || !in_partition_scope(*record, partition)) continue;
    record->pending = true;
    if (record->truncated && record->pieces.size() >= 2 && expand_piece(session, *record).ok()) ++harvest.reassembled;
    seen.insert(key);
    add_seen(seen, *record);
    ++harvest.pending;
    harvest.records.push_back(std::move(*record));
  }

  if (history) {
    // Fixed before the loop because replaced versions are appended to this same vector; the walk
    // must cover the current memories only.
    const size_t current = harvest.records.size();
    for (size_t r = 0; r < current; ++r) {
      const std::string own_key = harvest.records[r].key;
      const std::vector<std::string> supersedes = harvest.records[r].supersedes;
      std::vector<ExportRecord> versions;
      for (size_t i = 0; i < supersedes.size(); ++i) {
        // A version already gathered through another memory is not written again, but the walk
        // goes on to older ones.
        if (seen.count(supersedes[i])) continue;
        TQ_ASSIGN_OR_RETURN(Json answer, expand(session, supersedes[i]));
        std::optional<ExportRecord> version = export_record_from_expand(answer, true);
        if (!version) {
          ++harvest.replaced_missing;
          // The first version that is gone ends the walk for this memory; older ones are not asked
          // for.
          break;
        }
        // The list is read as running from newest to oldest. If C supersedes B and A in that
        // order, B is marked as superseded by C, and A by B.
        version->superseded_by = i == 0 ? own_key : supersedes[i - 1];
        if (version->truncated && version->pieces.size() >= 2) (void)expand_piece(session, *version);
        add_seen(seen, *version);
        versions.push_back(std::move(*version));
      }
      // Added before the versions are moved out, and later subtracted from the total to get the
      // number of memories.
      harvest.replaced_written += versions.size();
      for (ExportRecord& version : versions) harvest.records.push_back(std::move(version));
    }
  }
  // Creation time decides the order and the key settles ties, so the result does not depend on
  // which pass found a record.
  std::stable_sort(harvest.records.begin(), harvest.records.end(), [](const ExportRecord& a, const ExportRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.key < b.key;
  });
  return harvest;
}

// Every file is new: none is ever written over.
Status<std::string> write_new_file(const fs::path& path, std::string_view bytes, bool flush) {
  // Mode 0600 lets only the owner read and write the file, which matters because the memories are
  // stored as plain text.
  auto written = base::write_new_file(path, bytes, 0600, flush);
  if (written.ok()) return {};
  std::error_code ec;
  // If the path exists now and the error is not EEXIST, the file was made and writing it failed;
  // otherwise making it failed. The link itself is examined, so one that points nowhere counts as
  // existing.
  const char* what = fs::exists(fs::symlink_status(path, ec)) && written.error().os_code != EEXIST ? "can't write "
                                                                                                    : "can't create ";
  return make_err(what + path.string() + ": " + written.error().message());
}

// A folder that already exists is not an error, so this can be called again for each record of a
// partition.
Status<std::string> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_err("can't create " + folder.string() + ": " + error_text(ec));
  return {};
}

// Fills the working folder, which must already exist. JSONL puts all records into one file that is
// flushed; Markdown writes one file per record without asking for a flush each time.
Status<std::string> write_layout(const fs::path& work, const ExportHarvest& harvest, bool jsonl,
                                 const std::map<std::string, std::string>& folders) {
  if (jsonl) {
    std::string text;
    for (const ExportRecord& record : harvest.records) text += export_json_line(record);
    return write_new_file(work / "memories.jsonl", text, true);
  }
  for (const ExportRecord& record : harvest.records) {
    // at() throws on an unknown id, so `folders` has to be built from the same records that are
    // written here.
    const fs::path folder = work / folders.at(record.partition_id);
    TQ_TRY(create_folders(folder));
    TQ_TRY(write_new_file(folder / (export_file_stem(record.key) + ".md"), write_export_markdown(record), false));
  }
  return {};
}

// Puts the finished working folder at `out`. An empty folder there is
// replaced by the rename itself (which refuses any folder with content),
// so nothing the user put there in the meantime is ever removed.
Status<std::string> publish(const fs::path& work, const fs::path& out) {
  std::error_code ec;
  fs::rename(work, out, ec);
  if (!ec) return {};
  // The working folder is left in place and named in the message, so a finished export is not lost
  // when only the rename fails.
  return make_err("wrote the export to " + work.string() + " but couldn't move it to " + out.string() + ": " +
                  ec.message());
}

// Builds the closing text and sets *exit_code to 3 when something is missing or cut. It never sets
// it back, so the caller must start it at 0.
std::string summary(const ExportHarvest& h, const ExportCommand& c, size_t partitions, int* exit_code) {
  const std::string layout = c.jsonl ? "memories.jsonl, one memory per line" : "one .md file per memory, one folder per partition";
  const uint64_t n = h.records.size();
  std::string out;
  if (c.history) {
    // With 10 records of which 3 are replaced versions, this reports 7 memories and 3 replaced
    // versions.
    out += "Exported " + std::to_string(n - h.replaced_written) + " memories and " + std::to_string(h.replaced_written) +
           " replaced versions in " + std::to_string(partitions) + " partition(s) to " + c.out.string() + " (" + layout +
           ").\n";
  } else {
    out += "Exported " + std::to_string(n) + " memories in " + std::to_string(partitions) + " partition(s) to " +
           c.out.string() + " (" + layout + ").\n";
  }
  if (h.pending) {
    out += std::to_string(h.pending) +
           " of them wait for review in the inbox (marked pending: true); `tavelquorn_inbox list` shows them to "
           "approve or reject.\n";
  }
  if (h.inbox_unlisted) {
    // The inbox tool asks the same daemon the same way, so naming it here
    // would send the person to a second refusal.
    out += "WARNING: the memories waiting for review in the inbox could not be listed (" + *h.inbox_unlisted +
           ") and are not included; they are still in the store, so export again once that is resolved.\n";
  }
  // Memories left out make an incomplete export, which a script must not
  // take for a whole one.
  if (h.inbox_unlisted) *exit_code = 3;
  if (h.reassembled) out += "Reassembled " + std::to_string(h.reassembled) + " long memory(ies) from their pieces.\n";
  if (!c.include_synced) {
    out += "Chunks synced from your own folders were skipped (they are your files already); --include-synced adds "
           "them.\n";
  }
  if (c.history) {
    out += "Superseded versions were written as their own records, each naming the version that replaced it in "
           "superseded_by.\n";
    if (h.replaced_missing) {
      out += "Warning: " + std::to_string(h.replaced_missing) +
             " replaced version(s) are no longer stored and could not be written.\n";
    }
  } else {
    out += "Only the current version of each memory is written; replaced memories are named in the supersedes field; "
           "--history also writes the replaced versions.\n";
  }
  out += "The files hold your memories as plain text; keep them somewhere you trust.\n";
  if (h.forgotten) {
    out += std::to_string(h.forgotten) + " memory(ies) were forgotten while the export ran and are not included.\n";
  }
  // Both counts run over all records, replaced versions included, and a record with both marks is
  // counted in each.
  const auto incomplete = std::count_if(h.records.begin(), h.records.end(), [](const auto& r) { return r.incomplete; });
  const auto truncated = std::count_if(h.records.begin(), h.records.end(), [](const auto& r) { return r.truncated; });
  if (incomplete) {
    out += "WARNING: " + std::to_string(incomplete) +
           " long memory(ies) are incomplete because some pieces haven't reached this computer yet (marked "
           "incomplete: true). Export again after sync finishes.\n";
    *exit_code = 3;
  }
  if (truncated) {
    out += "WARNING: " + std::to_string(truncated) +
           " memory(ies) were cut to fit one reply (marked truncated: true); update the TavelQuorn app if this "
           "persists.\n";
    *exit_code = 3;
  }
  return out;
}

}  // namespace

// Returns the exit code of an export that went through, or a message for one that failed. The
// destination and the store are checked before the daemon is contacted, so a bad folder name does
// not cost a long gathering run.
Result<int, std::string> export_command(const fs::path& store, const ExportCommand& command) {
  const fs::path& out = command.out;
  std::error_code ec;
  const fs::file_status out_status = fs::status(out, ec);
  if (!ec && fs::exists(out_status)) {
    // Stays false for anything that is not a folder, so an existing file is refused by the same
    // message as a filled folder.
    bool empty = false;
    if (fs::is_directory(out_status)) {
      fs::directory_iterator listing(out, ec);
      if (ec) return make_err("can't read " + out.string() + ": " + error_text(ec));
      empty = listing == fs::directory_iterator();
    }
    if (!empty) {
      return make_err(out.string() +
                      " already exists and is not an empty folder; choose a new folder so nothing is overwritten");
    }
  }
  if (!fs::exists(store, ec)) return make_err("no TavelQuorn data at " + store.string() + "; nothing to export");
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + canonical.error().message);
  // Two layers of failure: the check itself may fail, or it may succeed and return the reason why
  // this destination is refused.
  TQ_ASSIGN_OR_RETURN(std::optional<std::string> refused, refused_export_destination(out, canonical.value()));
  if (refused) return make_err(std::move(*refused));

  TQ_ASSIGN_OR_RETURN(ExportHarvest harvest,
                      run_export(canonical.value(), command.partition, command.include_synced, command.history));
  // Tested before the plain empty case, because with an unlisted inbox nobody can say that there
  // was nothing to export.
  if (harvest.records.empty() && harvest.inbox_unlisted) {
    return make_err("nothing was exported: the memories waiting for review in the inbox could not be listed (" +
                    *harvest.inbox_unlisted + ")");
  }
  // An empty result is a success with exit code 0, and it returns before any folder is made.
  if (harvest.records.empty()) {
    std::fputs("Nothing to export: no saved memories matched. Nothing was written.\n", stdout);
    return 0;
  }

  // "notes/" names the folder notes as "notes" does.
  const fs::path named = out.has_filename() ? out : out.parent_path();
  const std::string name = named.has_filename() ? named.filename().string() : std::string("export");
  // "a/notes" is prepared in "a/notes.partial", in the same parent folder, so the final step is a
  // rename and not a copy. A root path has no name of its own and gets "export.partial" inside it.
  const fs::path work = named.has_filename() ? named.parent_path() / (name + ".partial") : named / (name + ".partial");
  // An earlier working folder is never reused or deleted, since it may hold a finished export
  // whose rename failed. A link that points nowhere counts as left over too.
  if (fs::exists(fs::symlink_status(work, ec))) {
    return make_err(work.string() + " is left over from an earlier export; delete it and try again");
  }
  // A bare name such as "notes.partial" has no parent to create, and creating an empty path would
  // fail.
  if (work.has_parent_path()) TQ_TRY(create_folders(work.parent_path()));
  const auto folders = partition_folder_names(harvest.records);
  Status<std::string> written = [&]() -> Status<std::string> {
    // Made here, not found: a folder that appeared since the check is not
    // ours to fill or to delete.
    std::error_code made;
    // Returns false without an error code when the folder already exists, hence the separate "it
    // exists" text.
    if (!fs::create_directory(work, made)) {
      return make_err("can't create " + work.string() + ": " + (made ? made.message() : std::string("it exists")));
    }
    return write_layout(work, harvest, command.jsonl, folders);
  }();
  if (!written.ok()) {
    // The message start tells whether the working folder itself could not be made, in which case
    // it is not ours and must stay. A failure on a file inside reads "can't create", the folder, a
    // slash and the file name, so the colon right after the folder keeps the two apart. The
    // wording in the lambda above and this test have to change together.
    if (written.error().rfind("can't create " + work.string() + ":", 0) != 0) fs::remove_all(work, ec);
    return make_err(std::move(written).error());
  }
  // Outside the cleanup above, so a failed rename keeps the written files.
  TQ_TRY(publish(work, out));
  int exit_code = 0;
  std::fputs(summary(harvest, command, folders.size(), &exit_code).c_str(), stdout);
  return exit_code;
}

}  // namespace tq::admin
