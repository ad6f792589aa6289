/*
 * Lists the files in the hosted service's storage, saves one file there and fetches one back. Each
 * handler checks that the call is allowed, then its storage path, and only then opens a session
 * and sends requests. File contents don't travel in those JSON requests: the service answers with
 * a link, and the bytes are put to or read from that link in a second step. Bytes to upload must
 * first pass the client's clear_bytes, whose result is what the upload takes. Failures come back
 * as tool errors, and the first one ends the handler.
 */
#include "handlers/live/storage_tools.h"

#include <charconv>
#include <exception>

#include <fmt/core.h>

#include "base/text.h"
#include "handlers/access_rules.h"
#include "handlers/live/live_frame.h"
#include "handlers/live/live_local_paths.h"
#include "handlers/live/live_service.h"
#include "live/storage_files.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;
using catalogue::LiveCallResult;
using catalogue::StorageFetchResult;
using mcp::Json;
using Fetched = Result<std::string, live::LiveError>;

// A file over the limit: the size in megabytes, one decimal.
mcp::RpcError too_large_error(std::string_view what, uint64_t bytes) {
  // The size is a decimal division, so 1572864 bytes read as 1.5 MB; the limit is an integer
  // division and shows whole megabytes.
  return mcp::rpc_error(mcp::kInvalidParams,
                        fmt::format("{} is {:.1f} MB, over the {} MB limit for one file in storage. next: save a "
                                    "smaller file.",
                                    what, static_cast<double>(bytes) / (1024.0 * 1024.0),
                                    kStorageFileLimit / (1024 * 1024)),
                        Json{{"error_code", "live_upload_too_large"}});
}

// The daemon's Live service, whose client clears what is uploaded.
mcp::RpcResult<const LiveTools*> live_tools_of(const CallContext& call) {
  // The pointer is borrowed from the call's services, which keep ownership, so it must not be kept
  // beyond the call.
  if (!call.services().live) return make_err(live_tool_error(live::LiveError::unavailable()));
  return call.services().live.get();
}

// Gives the normalized form, which the handlers then use both as the key sent to the service and
// in their messages, so the two agree.
mcp::RpcResult<std::string> storage_path(std::string_view text) {
  auto normalized = live::normalize_storage_path(text);
  if (!normalized.ok()) return make_err(live_tool_error(normalized.error()));
  return std::move(normalized).value();
}

// The `url` text of a link answer, or -32603 with the given message.
mcp::RpcResult<std::string> link_of(const Json& answer, const char* missing) {
  if (const std::string* url = text_member(answer, "url")) return *url;
  return make_err(mcp::rpc_error(mcp::kInternalError, missing));
}

// An absolute local path named by `argument`, vetted for its use.
mcp::RpcResult<fs::path> local_path(const CallContext& call, std::string_view argument, std::string_view trimmed,
                                    LocalUse use) {
  const fs::path path(trimmed);
  // A relative path would be resolved against the daemon's working directory, which the client
  // can't see.
  if (!path.is_absolute()) {
    return make_err(mcp::invalid_params_error(std::string(argument) + " must be an absolute path on this computer"));
  }
  const fs::path account = call.services().live ? call.services().live->account_folder() : fs::path();
  // The rules are built anew for each call, so a folder connected or removed since the last call
  // counts at once.
  auto vetted = vet_local_path(local_path_rules(call.server().store_dir, account), argument, path, use);
  if (!vetted.ok()) return make_err(mcp::invalid_params_error(std::move(vetted).error()));
  return std::move(vetted).value();
}

// The file's bytes through a blocking transfer; a failure of the transfer's
// own machinery becomes "storage <what> failed: <text>".
template <typename F>
auto guarded_transfer(std::string_view what, F&& transfer) -> mcp::RpcResult<decltype(transfer())> {
  // Two kinds of failure stay apart: one the transfer returns is passed on inside the value, and
  // one it throws becomes the RPC error. Callers therefore check twice, first this result and then
  // the transfer's own.
  try {
    return transfer();
  } catch (const std::exception& e) {
    return make_err(mcp::rpc_error(mcp::kInternalError, "storage " + std::string(what) + " failed: " + e.what()));
  }
}

}  // namespace

// Fixed notation without a precision gives the fewest digits that read back as the same double, so
// 0.1 is "0.1" and 1e21 is written out in full, without an exponent. 400 characters hold even the
// longest such text, since the largest double has 309 digits and the smallest ones need somewhat
// over 320 places. The zero test also turns negative zero into "0" instead of "-0".
std::string shortest_number_text(double value) {
  if (value == 0) return "0";
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  // to_chars writes no terminating NUL, so the end pointer sets the length.
  return std::string(buffer, end);
}

mcp::RpcResult<LiveCallResult> storage_list(catalogue::StorageListParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "storage_list")) return make_err(std::move(*refused));
  std::string prefix;
  const std::string_view folder = params.folder ? base::trim_unicode_space(*params.folder) : std::string_view();
  // A missing or blank folder and "/" all mean the top of the storage, sent as an empty prefix.
  if (!folder.empty() && folder != "/") {
    TQ_ASSIGN_OR_RETURN(prefix, storage_path(folder));
    // With the slash added, "photos" and "photos/" ask for the same prefix, "photos/".
    if (prefix.back() != '/') prefix += '/';
  }
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  TQ_ASSIGN_OR_RETURN(Json storage, live.request("GET", "/v1/storage"));
  Json body = Json::object();
  body["prefix"] = prefix;
  TQ_ASSIGN_OR_RETURN(Json listed, live.request("POST", "/v1/storage/files/list", body));

  const uint64_t files = array_member_size(listed, "files");
  const uint64_t folders = array_member_size(listed, "folders");
  // Stays 0 when the service reports no usage or a `gb` that isn't a number, so the summary still
  // has a figure.
  double gb = 0;
  if (const Json* usage = json_member(storage, "usage")) {
    if (const Json* value = json_member(*usage, "gb"); value != nullptr && value->is_number()) gb = value->get<double>();
  }
  // Adding a member by key to an array or a string would throw, so such an answer is passed on
  // unchanged. In an object both keys are set, null standing for what the service left out.
  if (listed.is_object()) {
    const Json* usage = json_member(storage, "usage");
    const Json* state = json_member(storage, "state");
    listed["usage"] = usage ? *usage : Json(nullptr);
    listed["state"] = state ? *state : Json(nullptr);
  }
  const std::string lead = prefix.empty() ? "Storage has" : prefix + " has";
  std::string summary = lead + " " + std::to_string(folders) + " folder(s) and " + std::to_string(files) +
                        " file(s). " + shortest_number_text(gb) + " GB stored this month.";
  return live_call_result(std::move(listed), std::move(summary));
}

mcp::RpcResult<LiveCallResult> storage_save(catalogue::StorageSaveParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "storage_save")) return make_err(std::move(*refused));
  // Naming a local file needs this further permission; content passed inline reads nothing from
  // the disk and skips it.
  if (params.file) {
    if (auto refused = check_local_file_allowed(&call.info(), "storage_save", "file")) {
      return make_err(std::move(*refused));
    }
  }
  TQ_ASSIGN_OR_RETURN(std::string path, storage_path(params.path));
  if (path.back() == '/') return make_err(mcp::invalid_params_error("path must name a file, like photos/cake.jpg"));
  if (params.content && params.file) return make_err(mcp::invalid_params_error("pass either content or file, not both"));
  if (!params.content && !params.file) return make_err(mcp::invalid_params_error("pass content or file"));

  // Each branch below either fills this or returns, so it holds a value when the upload
  // dereferences it.
  std::optional<live::ClearedBytes> cleared;
  if (params.content) {
    auto decoded = live::decode_storage_content(*params.content, params.encoding);
    if (!decoded.ok()) return make_err(live_tool_error(decoded.error()));
    // The limit applies to the decoded bytes, so an encoded text somewhat longer than the limit
    // can still pass.
    if (decoded->size() > kStorageFileLimit) return make_err(too_large_error("this content", decoded->size()));
    // Content is what a client read from this computer as often as not; it
    // is judged as the same bytes in a file would be, under the name they
    // are saved as.
    TQ_ASSIGN_OR_RETURN(const LiveTools* tools, live_tools_of(call));
    auto judged = tools->client().clear_bytes(path, std::move(decoded).value());
    if (!judged.ok()) {
      return make_err(mcp::invalid_params_error("the content for " + path + " " + judged.error().reason +
                                                ", which is never uploaded, so nothing was sent. next: save "
                                                "something else."));
    }
    cleared.emplace(std::move(judged).value());
  } else {
    const std::string file(base::trim_unicode_space(*params.file));
    TQ_ASSIGN_OR_RETURN(fs::path vetted, local_path(call, "file", file, LocalUse::kReadFile));
    // `vetted` is the path opened, while `file` is the caller's own wording, used in messages.
    auto read = read_local_file(vetted, file, kStorageFileLimit);
    if (!read.ok()) {
      // Only this kind carries the file's size, which lets the refusal read the same as for
      // content that is too large.
      if (read.error().kind == LocalFileError::Kind::kTooLarge) return make_err(too_large_error(file, read.error().size));
      return make_err(mcp::invalid_params_error(read.error().text));
    }
    // A file is judged under its own name, as a launch of its folder would.
    TQ_ASSIGN_OR_RETURN(const LiveTools* tools, live_tools_of(call));
    auto judged = tools->client().clear_bytes(file, std::move(read).value());
    if (!judged.ok()) {
      return make_err(mcp::invalid_params_error(file + " " + judged.error().reason +
                                                ", which is never uploaded, so nothing was sent. next: upload "
                                                "another file."));
    }
    cleared.emplace(std::move(judged).value());
  }

  // The bytes are read and cleared before the first request, so a refused file never leaves an
  // upload link behind that nobody uses.
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  Json body = Json::object();
  body["key"] = path;
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("POST", "/v1/storage/files/upload", body));
  TQ_ASSIGN_OR_RETURN(std::string link, link_of(answer, "storage sent no upload link"));
  // The content type follows the name in storage, not the local one: notes.txt saved as notes.html
  // is sent with the type for notes.html. TQ_ASSIGN_OR_RETURN takes off only the guard's layer, so
  // `sent` still has to be checked.
  TQ_ASSIGN_OR_RETURN(Status<live::LiveError> sent, guarded_transfer("upload", [&] {
                        return live.live().client().http_put(live.settings(), link, *cleared, live::mime_type_for(path));
                      }));
  if (!sent.ok()) return make_err(live_tool_error(sent.error()));

  const size_t size = cleared->bytes().size();
  Json data = Json::object();
  data["path"] = path;
  data["bytes"] = size;
  return live_call_result(std::move(data), "Saved " + path + " to storage (" + std::to_string(size) + " bytes).");
}

mcp::RpcResult<StorageFetchResult> storage_fetch(catalogue::StorageFetchParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "storage_fetch")) return make_err(std::move(*refused));
  if (params.save_to) {
    if (auto refused = check_local_file_allowed(&call.info(), "storage_fetch", "save_to")) {
      return make_err(std::move(*refused));
    }
  }
  TQ_ASSIGN_OR_RETURN(std::string path, storage_path(params.path));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  Json body = Json::object();
  body["key"] = path;
  body["inline"] = true;
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("POST", "/v1/storage/files/download", body));
  TQ_ASSIGN_OR_RETURN(std::string link, link_of(answer, "storage sent no download link"));

  StorageFetchResult out;
  out.path = path;
  // Without `save_to` there are three outcomes: valid UTF-8 within the inline limit is returned as
  // text, other bytes within it give the link and their size, and a larger file gives the link
  // alone.
  if (!params.save_to) {
    TQ_ASSIGN_OR_RETURN(Fetched fetched, guarded_transfer("download", [&] {
                          return live.live().client().http_get(live.settings(), link, kStorageInlineLimit);
                        }));
    if (!fetched.ok()) {
      // Passing the inline limit isn't a failure here, as the link still serves the file; every
      // other error ends the call.
      if (fetched.error().kind != live::LiveError::Kind::kTooLarge) return make_err(live_tool_error(fetched.error()));
      out.link = link;
    } else if (base::is_valid_utf8(fetched.value())) {
      // The size is taken before the next line moves the bytes out of `fetched`.
      out.bytes = fetched->size();
      out.text = std::move(fetched).value();
      out.summary = "Here's " + path + ".";
      return out;
    } else {
      out.bytes = fetched->size();
      out.link = link;
    }
    out.summary = path + " is ready to download for the next 10 minutes.";
    return out;
  }

  const std::string save_to(base::trim_unicode_space(*params.save_to));
  TQ_ASSIGN_OR_RETURN(fs::path vetted, local_path(call, "save_to", save_to, LocalUse::kWriteFile));
  // Checked before the download to spare a transfer that couldn't be stored. write_local_file gets
  // `overwrite` as well, because a file may appear at the path while the download runs.
  if (local_path_exists(vetted) && !params.overwrite) {
    return make_err(mcp::invalid_params_error(
        save_to + " already exists; pass overwrite true to replace it, or choose another path"));
  }
  TQ_ASSIGN_OR_RETURN(Fetched fetched, guarded_transfer("download", [&] {
                        // A file going to disk may be as large as storage allows, not just the
                        // inline limit, and here a larger one is an error, with no link given
                        // instead.
                        return live.live().client().http_get(live.settings(), link, kStorageFileLimit);
                      }));
  if (!fetched.ok()) return make_err(live_tool_error(fetched.error()));
  if (auto written = write_local_file(vetted, save_to, fetched.value(), params.overwrite); !written.ok()) {
    return make_err(mcp::invalid_params_error(written.error().text));
  }
  // Reports the path as the caller wrote it, trimmed, and not the resolved one that was written
  // to.
  out.saved_to = save_to;
  out.bytes = fetched->size();
  out.summary = "Saved " + path + " to " + save_to + ".";
  return out;
}

}  // namespace tq::handlers
