/*
 * Replaces local paths in outgoing texts by substring search against a list gathered for the
 * occasion. The list takes in the server's folders, the registry's connector roots and the home
 * folders, and is kept longest first. For remote calls, the withhold_local_paths overloads apply
 * it to a record's or an error's texts. The diagnostics report builds its own list from its fields
 * before it overwrites them.
 */
#include "handlers/withhold_paths.h"

#include <algorithm>
#include <functional>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/settings.h"
#include "engine/shared_store.h"
#include "ingest/watch_bookkeeping.h"
#include "store/file_system.h"

namespace tq::handlers {
namespace {

// Splits at both kinds of slash, so Windows paths work too: "C:\a\..\b" gives "C:" and "b". A ".."
// with nothing before it is dropped.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Reaches strings at any depth. Iterating over an object yields its values, so member names stay
// as they are.
void withhold_in_json(mcp::Json& value, const LocalPaths& paths) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    paths.withhold_in(text);
    value = std::move(text);
  } else if (value.is_array() || value.is_object()) {
    for (mcp::Json& item : value) withhold_in_json(item, paths);
  }
}

// The walk notes of the connectors: file paths inside connected folders.
std::vector<std::reference_wrapper<std::string>> connector_notes(catalogue::DiagnosticsResult& report) {
  // Holds references, so the caller edits the report's own strings; they are valid only while the
  // report's lists aren't resized.
  std::vector<std::reference_wrapper<std::string>> notes;
  for (catalogue::ConnectorDiagnosticsOut& connector : report.connectors) {
    for (std::string& note : connector.export_files_skipped) notes.emplace_back(note);
  }
  return notes;
}

}  // namespace

std::string normalize_path_lexically(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." cancels only a named part, never an earlier "..": "a/../../b" becomes "../b". Above
      // the root there is nowhere to go, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps what it cannot resolve
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // A relative path that cancels out entirely, such as "a/..", gives an empty text, which
  // LocalPaths::add then skips.
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string last_path_component(std::string_view path) {
  const std::vector<std::string> parts = path_parts(path);
  if (parts.empty()) return "(root)";
  // A lone two-byte part ending in a colon is a drive, which names no folder.
  if (parts.size() == 1 && parts.front().size() == 2 && parts.front()[1] == ':') return "(root)";
  return parts.back();
}

void LocalPaths::add(std::string_view path) {
  // Keeps withhold_in sound: a lone "/" would replace each separator in a text, and an empty path
  // would match at every position, so its loop would never end.
  if (path.size() <= 1) return;
  std::vector<std::string> adding{std::string(path)};
  std::error_code ec;
  // The error_code form doesn't throw; for a path that doesn't resolve, only the text as given is
  // added.
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (!ec) adding.push_back(canonical.string());
  for (std::string& text : adding) {
    if (std::find(paths_.begin(), paths_.end(), text) != paths_.end()) continue;
    // Longest first; among equal lengths, in the order they came.
    auto at = std::find_if(paths_.begin(), paths_.end(),
                           [&](const std::string& known) { return known.size() < text.size(); });
    paths_.insert(at, std::move(text));
  }
}

// The lexical form needs no disk, so it covers a root written with ".." even when the folder is
// gone and has no canonical form. Where both forms are equal, add keeps one.
void LocalPaths::add_root(std::string_view root) {
  add(root);
  add(normalize_path_lexically(root));
}

void LocalPaths::add_home_folders() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = base::env_bytes_now(name)) add(*value);
  }
}

// Relies on the longest-first order. With "/home/u/store" and "/home/u" known, "/home/u/store/x"
// becomes "<local path>/x"; the shorter path first would leave "<local path>/store/x".
void LocalPaths::withhold_in(std::string& text) const {
  for (const std::string& path : paths_) {
    size_t at = 0;
    while ((at = text.find(path, at)) != std::string::npos) {
      text.replace(at, path.size(), kLocalPathMark);
      // The search resumes after the mark, so inserted text isn't searched again for the same
      // path.
      at += kLocalPathMark.size();
    }
  }
}

void LocalPaths::withhold_in(std::optional<std::string>& text) const {
  if (text) withhold_in(*text);
}

LocalPaths local_paths_of(const CallContext& call) {
  LocalPaths known;
  const std::optional<std::filesystem::path>& store_dir = call.server().store_dir;
  if (store_dir) {
    known.add(store_dir->string());
    // Read through the store's file system; with no store open, as the
    // folder is on disk.
    const engine::SharedStore* open = call.services().store.get();
    // The real file system stands in when no store is open, so the registry's roots are still
    // found.
    store::FileSystem& files = open && open->file_system() ? *open->file_system() : store::FileSystem::real();
    if (auto registry = ingest::load_connector_registry(*store_dir, files); registry.ok()) {
      for (const state::ConnectorEntry& entry : registry.value().connectors) known.add_root(entry.root);
    }
  }
  if (call.server().model_path) known.add(call.server().model_path->string());
  known.add(call.services().account_dir.string());
  known.add_home_folders();
  return known;
}

void withhold_local_paths(mcp::Json& record, const CallContext& call) {
  if (!call.remote() || !record.is_object()) return;
  std::optional<LocalPaths> known;
  for (const char* field : {"message", "note", "degraded_reason"}) {
    auto it = record.find(field);
    if (it == record.end() || !it->is_string()) continue;
    // Built at the first text that needs it and then reused, because gathering the paths reads the
    // registry and resolves paths on disk. A record with none of these fields costs nothing.
    if (!known) known = local_paths_of(call);
    withhold_in_json(*it, *known);
  }
}

void withhold_local_paths(mcp::RpcError& error, const CallContext& call) {
  if (!call.remote()) return;
  const LocalPaths known = local_paths_of(call);
  known.withhold_in(error.message);
  if (error.data) withhold_in_json(*error.data, known);
}

void withhold_home_paths(catalogue::DiagnosticsResult& report, const std::vector<std::string>& registry_roots) {
  // The list must be complete before the first field below is overwritten, since the report's own
  // paths are among its sources.
  LocalPaths known;
  known.add(report.store_dir);
  if (report.model_path) known.add(*report.model_path);
  for (const catalogue::ConnectorDiagnosticsOut& connector : report.connectors) known.add_root(connector.root);
  for (const std::string& root : registry_roots) known.add_root(root);
  known.add_home_folders();

  report.store_dir = std::string(kWithheldStoreDir);
  report.model_path.reset();

  for (std::string& torn : report.torn_files) torn = last_path_component(torn);
  for (catalogue::RecoveryLossOut& loss : report.recovery_losses) loss.torn_copy = last_path_component(loss.torn_copy);
  for (catalogue::ConnectorDiagnosticsOut& connector : report.connectors) {
    // Cut to its last part, so "/srv/docs" shows as "docs". The full root is already in the list
    // for the texts that follow.
    connector.root = last_path_component(connector.root);
    for (auto* list : {&connector.failures, &connector.retrying_files}) {
      for (catalogue::ConnectorFailureOut& entry : *list) {
        // Only the known prefix is replaced, so the part below the connector root stays readable.
        known.withhold_in(entry.source_uri);
        known.withhold_in(entry.error);
      }
    }
    for (catalogue::PrivateFileOut& entry : connector.private_files) known.withhold_in(entry.source_uri);
  }
  for (std::string& note : connector_notes(report)) known.withhold_in(note);
  if (report.model_workers) {
    for (catalogue::WorkerStatus& worker : *report.model_workers) known.withhold_in(worker.last_error);
  }
  if (report.relay) known.withhold_in(report.relay->detail);
  known.withhold_in(report.degraded_reason);
  known.withhold_in(report.reasoning_model_provisioning);
  known.withhold_in(report.reasoning_tier.source);
  known.withhold_in(report.reasoning_tier.reason);
  known.withhold_in(report.reasoning_accelerator);
  known.withhold_in(report.message);
  known.withhold_in(report.note);
}

}  // namespace tq::handlers
