#include "handlers/withhold_paths.h"

#include <algorithm>
#include <functional>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/settings.h"

namespace tq::handlers {
namespace {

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

class KnownPaths {
 public:
  void add(std::string_view path) {
    if (path.size() <= 1) return;
    paths_.emplace_back(path);
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    if (!ec) paths_.push_back(canonical.string());
  }

  // Longest first (equal lengths in the order they came), each once.
  std::vector<std::string> ordered() && {
    std::stable_sort(paths_.begin(), paths_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    return std::move(paths_);
  }

 private:
  std::vector<std::string> paths_;
};

void replace_known(std::string& text, const std::vector<std::string>& known) {
  for (const std::string& path : known) {
    size_t at = 0;
    while ((at = text.find(path, at)) != std::string::npos) {
      text.replace(at, path.size(), kLocalPathMark);
      at += kLocalPathMark.size();
    }
  }
}

void replace_known(std::optional<std::string>& text, const std::vector<std::string>& known) {
  if (text) replace_known(*text, known);
}

// The walk notes of the connectors: file paths inside connected folders.
std::vector<std::reference_wrapper<std::string>> connector_notes(catalogue::DiagnosticsResult& report) {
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
  if (parts.size() == 1 && parts.front().size() == 2 && parts.front()[1] == ':') return "(root)";
  return parts.back();
}

void withhold_home_paths(catalogue::DiagnosticsResult& report, const std::vector<std::string>& registry_roots) {
  KnownPaths collected;
  collected.add(report.store_dir);
  if (report.model_path) collected.add(*report.model_path);
  for (const catalogue::ConnectorDiagnosticsOut& connector : report.connectors) {
    collected.add(connector.root);
    collected.add(normalize_path_lexically(connector.root));
  }
  for (const std::string& root : registry_roots) {
    collected.add(root);
    collected.add(normalize_path_lexically(root));
  }
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = base::env_bytes_now(name)) collected.add(*value);
  }
  const std::vector<std::string> known = std::move(collected).ordered();

  report.store_dir = std::string(kWithheldStoreDir);
  report.model_path.reset();

  for (std::string& torn : report.torn_files) torn = last_path_component(torn);
  for (catalogue::RecoveryLossOut& loss : report.recovery_losses) loss.torn_copy = last_path_component(loss.torn_copy);
  for (catalogue::ConnectorDiagnosticsOut& connector : report.connectors) {
    connector.root = last_path_component(connector.root);
    for (auto* list : {&connector.failures, &connector.retrying_files}) {
      for (catalogue::ConnectorFailureOut& entry : *list) {
        replace_known(entry.source_uri, known);
        replace_known(entry.error, known);
      }
    }
  }
  for (std::string& note : connector_notes(report)) replace_known(note, known);
  if (report.model_workers) {
    for (catalogue::WorkerStatus& worker : *report.model_workers) replace_known(worker.last_error, known);
  }
  if (report.relay) replace_known(report.relay->detail, known);
  replace_known(report.degraded_reason, known);
  replace_known(report.reasoning_model_provisioning, known);
  replace_known(report.reasoning_tier.source, known);
  replace_known(report.reasoning_tier.reason, known);
  replace_known(report.reasoning_accelerator, known);
  replace_known(report.message, known);
  replace_known(report.note, known);
}

}  // namespace tq::handlers
