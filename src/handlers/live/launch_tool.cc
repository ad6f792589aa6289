/*
 * Publishes a site in one pass: admission checks, gathering the files from a folder or from the
 * call, clearing them through the Live client, uploading them, then saving a summary as a memory.
 * Up to the end of the upload a failed step ends the call with an error. After a successful upload
 * nothing does: a record that cannot be saved only adds a note to the summary. Exceptions from the
 * folder read and the upload are caught and turned into errors, while expected failures travel as
 * Results.
 */
#include "handlers/live/launch_tool.h"

#include <exception>

#include "base/text.h"
#include "engine/embedder_handle.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/live/live_frame.h"
#include "handlers/live/live_local_paths.h"
#include "live/launch_files.h"
#include "live/live_error.h"
#include "mcp/tool_error.h"
#include "records/live_records.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;
using Collected = Result<live::CollectedFiles, live::LiveError>;
using Launched = Result<records::LaunchOutcome, live::LiveError>;

constexpr std::string_view kNotSavedNote = " The project record could not be saved to memory.";

// The exception's text reaches the client after the name of the step, as in "launch: upload
// failed: ...".
mcp::RpcError blocking_failure(std::string_view what, const std::exception& e) {
  return mcp::rpc_error(mcp::kInternalError, "launch: " + std::string(what) + " failed: " + e.what());
}

// The files of a folder launch, where the local-path rules allow it.
mcp::RpcResult<live::CollectedFiles> folder_files(const CallContext& call, const std::string& folder) {
  const fs::path path(folder);
  // A relative path would depend on the daemon's working directory, which the caller cannot see,
  // so it is refused before the local-path rules are asked.
  if (!path.is_absolute()) {
    return make_err(mcp::invalid_params_error("folder must be an absolute path on this computer"));
  }
  const fs::path account = call.services().live ? call.services().live->account_folder() : fs::path();
  auto vetted = vet_local_path(local_path_rules(call.server().store_dir, account), "folder", path, LocalUse::kReadFolder);
  if (!vetted.ok()) return make_err(mcp::invalid_params_error(std::move(vetted).error()));
  // Collected has to hold something before the try block assigns it. This placeholder is never
  // reported, since the catch returns on its own.
  Collected collected = make_err(live::LiveError{});
  try {
    // The folder is read through the path the rules returned, not through the caller's text.
    collected = live::collect_launch_folder(*vetted, live::kLaunchByteLimit);
  } catch (const std::exception& e) {
    return make_err(blocking_failure("folder read", e));
  }
  if (!collected.ok()) return make_err(live_tool_error(collected.error()));
  return std::move(collected).value();
}

// A launch that gathered a file that is never sent, naming it and what to
// do in the form the files came in.
mcp::RpcError refused_launch(const live::RefusedFile& refused, std::string_view source) {
  // The source is one of the two words launch sets, "folder" or "inline"; the second piece of
  // advice names the files parameter.
  const std::string_view next =
      source == "folder" ? "move it out of the folder, or publish the site's own folder." : "leave it out of files.";
  return mcp::invalid_params_error(refused.name + " " + refused.reason +
                                   ", which is never published, so nothing was sent. next: " + std::string(next));
}

}  // namespace

std::optional<ObjectKey> save_project_record(CallContext& call, const std::string& text,
                                             const std::vector<std::string>& tags) {
  // A missing store or embedder ends the save without a diagnostic, while a failed embedding or
  // save leaves one. The caller sees the same empty result in each case.
  if (!call.services().store) return std::nullopt;
  // Embedded before the store is taken, which the save alone needs.
  const engine::SharedEmbedder& embedder = call.services().store->embedder();
  if (!embedder) return std::nullopt;
  auto embedded = embedder->embed_memory_text(text);
  if (!embedded.ok()) {
    call.diag("launch: the project record could not be embedded: " + embedded.error().to_string());
    return std::nullopt;
  }
  engine::RememberRequest request;
  request.text = text;
  request.tags = tags;
  // Held until the function returns, so the lock covers the save and the reading of its keys.
  engine::HeldStoreGuard guard = call.lock_store("launch");
  auto saved = guard->remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors),
                                       std::nullopt, std::nullopt);
  if (!saved.ok()) {
    call.diag("launch: the project record could not be saved: " + saved.error().to_string());
    return std::nullopt;
  }
  if (saved->keys.empty()) return std::nullopt;
  // When the save yields several keys, the first stands for the whole record.
  return saved->keys.front();
}

mcp::RpcResult<catalogue::LaunchResult> launch(catalogue::LaunchParams params, CallContext& call) {
  // Admission comes first, so a refused call neither reads a file nor asks for the Live settings.
  if (auto refused = check_launch_allowed(&call.info(), params.folder.has_value())) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, require_non_blank("name", params.name));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  if (!params.folder && !params.files) {
    return make_err(mcp::invalid_params_error("pass folder (a path on this computer) or files"));
  }
  if (params.folder && params.files) return make_err(mcp::invalid_params_error("pass either folder or files, not both"));

  live::CollectedFiles collected;
  std::string source;
  if (params.files) {
    Collected inline_files = live::collect_launch_files(*params.files, live::kLaunchByteLimit);
    if (!inline_files.ok()) return make_err(live_tool_error(inline_files.error()));
    collected = std::move(inline_files).value();
    source = "inline";
  } else {
    // Trimmed before it becomes a path, because a leading space would make an absolute path look
    // relative and have it refused.
    TQ_ASSIGN_OR_RETURN(collected, folder_files(call, std::string(base::trim_unicode_space(*params.folder))));
    source = "folder";
  }

  Launched launched = make_err(live::LiveError{});
  {
    // The upload's copies of the files are no longer needed once it ends,
    // while the project record is embedded and saved.
    auto cleared = live.live().client().clear_files(std::move(collected.files));
    // The upload has not begun here, which the refusal's words "nothing was sent" rely on.
    if (!cleared.ok()) return make_err(refused_launch(cleared.error(), source));
    try {
      // The last argument is true unless the caller asked for a preview; an absent preview counts
      // as false.
      launched = live.live().client().launch(live.settings(), name, source, *cleared, !params.preview.value_or(false));
    } catch (const std::exception& e) {
      return make_err(blocking_failure("upload", e));
    }
  }
  if (!launched.ok()) return make_err(live_tool_error(launched.error()));
  const records::LaunchOutcome& outcome = launched.value();

  // Preview is not consulted here, so a preview launch is recorded too.
  const std::optional<ObjectKey> record = save_project_record(
      call, records::launch_summary_text(outcome, source), live::live_project_tags(outcome.slug));

  catalogue::LaunchResult out;
  out.url = outcome.url;
  out.name = outcome.name;
  out.version = outcome.version;
  out.first_launch = outcome.first_launch;
  out.files = outcome.files;
  out.total_bytes = outcome.total_bytes;
  // Only collected.files was moved from earlier, so the skipped list is still intact.
  out.skipped = std::move(collected.skipped);
  out.summary = outcome.summary;
  if (record) {
    out.record_key = format_object_key(*record);
  } else {
    // The record key stays unset in this case, and the note tells the client why.
    out.summary += kNotSavedNote;
  }
  return out;
}

}  // namespace tq::handlers
