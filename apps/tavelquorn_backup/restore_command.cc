#include "restore_command.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <ostream>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "backup/snapshot_restore.h"
#include "backup/snapshot_settings.h"
#include "backup/snapshot_summary.h"
#include "base/time.h"
#include "base/text.h"
#include "engine/open_store.h"
#include "local_state/model_note.h"
#include "local_state/well_known_paths.h"
#include "models/model_file_lookup.h"
#include "store/file_system.h"
#include "store_open.h"

namespace tq::backup_tool {

namespace fs = std::filesystem;

namespace {

// The key file's last write as "YYYY-MM-DDTHH:MM:SSZ"; none when unreadable
// or before 1970.
std::optional<std::string> key_file_time(const std::string& key_file) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(key_file, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms < 0) return std::nullopt;
  return base::format_rfc3339_ms(static_cast<uint64_t>(ms));
}

std::optional<std::string> snapshot_created_at(const RestoreInputs& in) {
  auto manifest = backup::read_backup_manifest(in.dest);
  if (!manifest.ok()) return std::nullopt;
  const std::vector<backup::SnapshotSummary> summaries = backup::snapshot_summaries(*manifest);
  if (summaries.empty()) return std::nullopt;
  if (in.snapshot == "latest") return summaries.back().created_at;
  for (const backup::SnapshotSummary& s : summaries)
    if (s.id == in.snapshot) return s.created_at;
  return std::nullopt;
}

// What a blob that fails authentication most likely means, and what the
// key file's own time suggests (a copy is newer than its key, so the time
// can point, never prove).
std::string wrong_key_hint(const RestoreInputs& in) {
  std::string hint = "\nThe key file " + in.key_file +
                     " is most likely not the one these snapshots were made with. The daily backups use the "
                     "backup.key in the folder that holds their snapshots folder; a snapshot made with "
                     "`tavelquorn_backup snapshot` uses whichever --key-file was given then.";
  const std::optional<std::string> created = snapshot_created_at(in);
  const std::optional<std::string> written = key_file_time(in.key_file);
  if (created && written && *written > *created) {
    // A copy of the right key is written anew too, so the time alone
    // proves nothing: it only tells which case to check.
    hint += " This key file was last written at " + *written + ", after the snapshot was taken at " + *created +
            ": unless it is a copy of an older key, it is not the key that made it.";
  }
  return hint;
}

// "the reasoning settings (reasoning_settings.json)"
std::string described(const backup::StoreFolderFile& file) {
  return std::string(file.what) + " (" + std::string(file.name) + ")";
}

// The usage log leads the files left behind: the one a person may still
// want from the old folder.
constexpr const backup::StoreFolderFile& kUsageLog = backup::kLeftBehindFiles[0];
static_assert(std::string_view(kUsageLog.name) == "usage.sqlite3");

void write_settings_restored(const backup::RestoredSnapshot& r, const std::string& into, std::ostream& out) {
  out << "Settings: ";
  if (!r.settings_carried) {
    out << "none restored: this snapshot does not hold them (an older TavelQuorn wrote it). If the old data folder "
           "still exists, copy its ";
    for (size_t i = 0; i < std::size(backup::kCarriedSettingsFiles); ++i)
      out << (i == 0 ? "" : i + 1 == std::size(backup::kCarriedSettingsFiles) ? " and " : ", ")
          << backup::kCarriedSettingsFiles[i].name;
    out << " into " << into
        << " before moving it into place; otherwise set the reasoning tier again, approve each client again when "
           "TavelQuorn asks (give a client that needs a token a new one with `tavelquorn_admin setup tokens`), and "
           "pair the remote assistant again and choose again what it may do.\n";
    return;
  }
  if (r.settings_restored.empty()) {
    out << "none to restore; the data folder held no settings of its own when this snapshot was made (every "
           "setting was TavelQuorn's default).\n";
    return;
  }
  out << "restored as the snapshot holds them: ";
  size_t written = 0;
  for (const backup::StoreFolderFile& carried : backup::kCarriedSettingsFiles) {
    if (std::find(r.settings_restored.begin(), r.settings_restored.end(), carried.name) == r.settings_restored.end())
      continue;
    ++written;
    out << (written == 1 ? "" : written == r.settings_restored.size() ? " and " : "; ") << described(carried);
  }
  out << ".";
  // Two folders with one relay device would both answer as this computer.
  if (std::find(r.settings_restored.begin(), r.settings_restored.end(), backup::kRelayIdentityFileName) !=
      r.settings_restored.end())
    out << " A remote assistant paired with this computer reaches the restored folder without pairing again; use it "
           "in place of the old data folder, not beside it on another computer, where both would answer as one "
           "device.";
  out << "\n";
}

// What came back beside the memories, and what no snapshot holds, with
// what the person can do about each: written after the summary line.
void write_what_else(const backup::RestoredSnapshot& r, const std::string& into, std::ostream& out) {
  out << "Folder connections: ";
  if (!r.connectors_carried) {
    out << "none restored: this snapshot does not hold them (an older TavelQuorn wrote it). If the old data "
           "folder still exists, copy its connectors.json into "
        << into << "; otherwise add the folders again with the tray's Add Vault….\n";
  } else if (!r.connector_count) {
    out << "connectors.json restored as the snapshot holds it, but it does not read as a list of folders; add the "
           "folders again with the tray's Add Vault… if TavelQuorn does not watch them.\n";
  } else if (*r.connector_count == 0) {
    out << "none; no folder was connected when this snapshot was made.\n";
  } else {
    out << *r.connector_count
        << " restored (connectors.json); once this folder is in place of the old data folder, TavelQuorn watches "
           "those folders again and brings what it read from them up to date.\n";
  }
  if (r.sync_scope_known) {
    out << "Which partitions sync: restored as the snapshot holds them.\n";
  } else {
    out << "Which partitions sync: this snapshot does not say (an older TavelQuorn wrote it), so once this folder is "
           "in use nothing on this computer syncs until you choose the partitions that do: run `tavelquorn_account "
           "local-only <partition> --off` for each one, or press its Sync button in the Account window. "
           "`tavelquorn_account sync-status` lists the partitions kept here.\n";
  }
  write_settings_restored(r, into, out);
  out << "Left behind, as by every snapshot: " << described(kUsageLog)
      << ", a record of past tool calls rather than a setting: if the old data folder still exists, copy it into "
      << into << " before moving that into place; otherwise the usage figures start afresh. Also left behind is what "
         "belongs to the old folder's own runs and what TavelQuorn makes again as it runs on this one: ";
  for (size_t i = 1; i < std::size(backup::kLeftBehindFiles); ++i)
    out << (i == 1 ? "" : i + 1 == std::size(backup::kLeftBehindFiles) ? " and " : "; ")
        << described(backup::kLeftBehindFiles[i]);
  out << "; a signed-in computer's next sync round journals the restored memories afresh.\n";
}

// The refusal of a snapshot written with another model than the one given,
// once the restored files are taken back (`removed`): which model the
// snapshot needs (its file, when one where the daemon of the data folder
// looks carries its id: beside the given model, in the usual places, or
// where the data folder and the originals its re-embeds kept noted their
// models) and the restore that works, with re-embedding after it for a
// person who wants the given model.
std::string model_mismatch_text(const RestoreInputs& in, const std::string& snapshot_id,
                                const engine::WrittenModel& model, bool removed) {
  const fs::path given(in.model_path);
  const std::optional<fs::path> needed = model_file_for(model, given, daemon::shell_data_dir());
  std::string text = "snapshot " + snapshot_id + " was written with ";
  text += needed ? "the embedding model " + shown(*needed) + ","
                 : other_model_text(model) + ", which no model file beside " + shown(given) +
                       " or in TavelQuorn's model folders carries,";
  text += " not with " + shown(given) + ", so the restored store does not open with it; ";
  text += removed ? "the restored files were removed again"
                  : "some of the restored files could not be removed: remove " + in.into + " first";
  text += ". Run the restore again with --model-path " +
          (needed ? shown(*needed) : std::string("set to the model file the snapshot was written with")) +
          "; once it has restored, you can move every memory to " + shown(given.filename()) +
          " with `tavelquorn_reembed " + in.into + "` and TAVELQUORN_MODEL_PATH set to " + shown(given) + ".";
  return text;
}

// What a daemon that an AI client starts runs with: the model this
// system's Claude Desktop entry names, else the model.gguf beside the
// programs, which the install links to the person's model.
struct ClientsModel {
  fs::path path;
  bool named_by_entry = false;
};

std::optional<ClientsModel> clients_model() {
  if (std::optional<std::string> configured = daemon::env_from_client_config("TAVELQUORN_MODEL_PATH"))
    return ClientsModel{fs::path(*configured), true};
  if (std::optional<fs::path> shipped = daemon::default_model_path()) return ClientsModel{*shipped, false};
  return std::nullopt;
}

// Said after a restore with another model than the one AI clients' daemons
// run, which would refuse the folder once it is in place: which model they
// run, the step that has them run the snapshot's, and the re-embed that
// moves the memories to theirs instead. None when they run the same model
// (by file or by id) or no model of theirs is there.
std::optional<std::string> clients_model_text(const RestoreInputs& in, const backup::RestoredSnapshot& r) {
  const std::optional<ClientsModel> clients = clients_model();
  std::error_code ec;
  if (!clients || !fs::is_regular_file(clients->path, ec)) return std::nullopt;
  if (fs::equivalent(clients->path, in.model_path, ec)) return std::nullopt;
  if (models::file_with_model_id({clients->path}, r.model_id)) return std::nullopt;
  const fs::path restored_with = fs::weakly_canonical(in.model_path, ec);
  std::string runs;
  std::string remedy;
  if (clients->named_by_entry) {
    runs = shown(clients->path) + ", as this system's Claude Desktop entry names it";
    remedy = "Set TAVELQUORN_MODEL_PATH in that entry's \"env\" to " + shown(restored_with) + ".";
  } else if (fs::is_symlink(clients->path, ec)) {
    runs = shown(fs::canonical(clients->path, ec)) + " (linked as " + shown(clients->path) + ")";
    remedy = "Record " + shown(restored_with) + " there by running `TAVELQUORN_MODEL_PATH=" + shown(restored_with) +
             " scripts/install` in TavelQuorn's source folder.";
  } else {
    runs = shown(clients->path);
    remedy = "Put " + shown(restored_with) + " (or a link to it) in place of " + shown(clients->path) + ".";
  }
  return "Model: a daemon that an AI client starts runs with " + runs + ", not with " + shown(restored_with) +
         ", which this snapshot was written with, so it refuses " + in.into +
         " once that is in place of the data folder. " + remedy + " Or move every memory to " +
         shown(clients->path.filename()) + " with `tavelquorn_reembed " + in.into +
         "` and TAVELQUORN_MODEL_PATH set to " + shown(clients->path) + ".";
}

// A store restored inside the data folder would be carried inside every
// later copy of that folder; the folder itself, absent or empty, may take
// the restore.
std::optional<std::string> refused_target(const RestoreInputs& in) {
  const fs::path data = daemon::real_path(daemon::shell_data_dir());
  const fs::path into = daemon::real_path(in.into);
  if (into == data || !daemon::path_within(into, data)) return std::nullopt;
  return in.into + " lies in TavelQuorn's data folder (" + shown(data) +
         "), so the restored store would be carried inside every later copy of it; choose a folder outside it";
}

}  // namespace

ToolStatus restore_command(const RestoreInputs& in, std::ostream& out, std::ostream& err) {
  if (std::optional<std::string> refused = refused_target(in)) return make_err(ToolError(std::move(*refused)));
  auto key = backup::read_backup_key(in.key_file);
  if (!key.ok()) return make_err(ToolError(key.error()));
  const std::optional<std::string> choice =
      in.snapshot == "latest" ? std::nullopt : std::optional<std::string>(in.snapshot);

  err << "[tavelquorn_backup] restoring snapshot " << in.snapshot << " from " << in.dest << " into " << in.into
      << "...\n"
      << std::flush;
  auto restored = backup::restore_snapshot_into(in.dest, *key, choice, in.into, store::FileSystem::real());
  key->fill(0);
  if (!restored.ok()) {
    std::string message = "restore failed: " + restored.error().to_string();
    if (message.find(backup::kDecryptFailedMarker) != std::string::npos) message += wrong_key_hint(in);
    return make_err(ToolError(std::move(message)));
  }

  const backup::RestoredSnapshot& r = *restored;
  for (const std::string& warning : r.warnings) err << "warning: " << warning << "\n";
  err << "[tavelquorn_backup] " << r.segment_count
      << " segment(s) written; verifying with a real embedder (the restored store is opened with a full scan)...\n";
  if (!r.certified_compaction_outputs.empty()) {
    err << "[tavelquorn_backup] " << r.certified_compaction_outputs.size()
        << " of those are compaction-output segment(s) (this store has been compacted before); each is checked "
           "against the snapshot's checkpoint as the store opens.\n";
  }
  // A restore whose result does not open is taken back whole, so that the
  // person can run the same command again once the cause is mended.
  const auto taken_back = [&](std::string message) {
    if (backup::discard_restored_snapshot(in.into, r)) {
      message += "; the restored files were removed again, so the same restore can run again into " + in.into;
    } else {
      message += "; some of the restored files could not be removed: remove " + in.into +
                 " before running the restore again";
    }
    return ToolError(std::move(message));
  };
  auto embedder = load_embedder(in.model_path, err);
  if (!embedder.ok()) {
    const auto& what = embedder.error().what;
    return make_err(taken_back(std::holds_alternative<std::string>(what) ? std::get<std::string>(what)
                                                                          : std::get<EngineError>(what).to_string()));
  }

  const auto refused = [&](const EngineError& e) {
    return "restored " + std::to_string(r.segment_count) + " segment(s) into " + in.into +
           ", but the restored store failed to open: " + e.to_string() +
           "; the restored store is refused (an embedding model of another kind or width than the store's, "
           "or damage the full scan caught)";
  };
  auto opened = engine::open_store_certified(in.into, std::move(embedder).value(), engine::default_environment(),
                                             r.certified_compaction_outputs);
  if (!opened.ok()) {
    if (opened.error().is(EngineError::Kind::SegmentHeaderMismatch)) {
      // Read before the restored segments are taken back: they alone say
      // which model the snapshot was written with.
      auto written = engine::written_embedding_model(in.into, store::FileSystem::real());
      if (written.ok() && *written) {
        const bool removed = backup::discard_restored_snapshot(in.into, r);
        return make_err(ToolError(model_mismatch_text(in, r.snapshot_id, **written, removed)));
      }
    }
    return make_err(taken_back(refused(opened.error())));
  }
  std::unique_ptr<engine::Store> store = std::move(opened).value();
  if (auto checkpoint = store->write_checkpoint(); !checkpoint.ok()) {
    std::string message = refused(checkpoint.error());
    store.reset();  // its lock and files go before the folder does
    return make_err(taken_back(std::move(message)));
  }

  // As a daemon's open does: a later start refused for another model then
  // names this one.
  if (auto noted = daemon::note_model_file(in.into, in.model_path); !noted.ok())
    err << "warning: couldn't note " << in.model_path << " as the restored store's model: " << noted.error().message()
        << "\n";

  const engine::StoreProperties properties = store->properties();
  const uint64_t live = properties.live_entries;
  const std::vector<std::string> reasons = properties.degraded_reasons();
  const bool degraded = properties.degraded();
  out << "Restored snapshot " << r.snapshot_id << " into " << in.into << ": " << live << " object(s) live, "
      << (degraded ? "store reports DEGRADED (some records were skipped during recovery; see diagnostics)"
                   : "store opened cleanly, not degraded")
      << ".\n";
  write_what_else(r, in.into, out);
  if (std::optional<std::string> model = clients_model_text(in, r)) out << *model << "\n";
  out << std::flush;
  if (degraded) {
    // The exit code stays 0 (the store is there and opens), so the records
    // left behind are said where a script's log keeps them.
    err << "warning: the restore skipped records: the restored store opened degraded; what was skipped:\n";
    for (const std::string& reason : reasons) err << "  " << reason << "\n";
  }
  return {};
}

}  // namespace tq::backup_tool
