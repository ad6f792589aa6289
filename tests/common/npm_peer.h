// A test peer from npm: a folder under tests/ whose package.json and lock
// file pin the packages, which scripts/install-npm-peer (run by the
// project's setup) keeps in the run's cache folder (TQ_CACHE) outside the
// clone. Found there through the script, so a test reads the cache the run
// set up and never the machine's default one; installed by the test
// itself, one process at a time, where this machine's setup never ran.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "common/run_program.h"

namespace tq::testing {

// The script's cache folder for the peer at `peer` (relative to the
// source tree), whether or not it is installed there; empty when the
// script could not say.
inline std::filesystem::path npm_peer_cache_folder(const std::string& peer) {
  const std::filesystem::path source = TQ_SOURCE_DIR;
  const ProgramRun printed =
      run_program("/bin/bash", {(source / "scripts/install-npm-peer").string(), (source / peer).string(), "--print-dir"});
  std::string dir = printed.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  return printed.success ? std::filesystem::path(dir) : std::filesystem::path();
}

// The peer's node_modules folder, or none when it is not installed.
inline std::optional<std::filesystem::path> installed_npm_peer(const std::string& peer) {
  const std::filesystem::path dir = npm_peer_cache_folder(peer);
  if (dir.empty() || !std::filesystem::exists(dir / ".complete")) return std::nullopt;
  return dir / "node_modules";
}

// The peer's node_modules folder, installed first when it is not; or why
// it cannot be had (no npm, no registry).
inline Result<std::filesystem::path, std::string> npm_peer(const std::string& peer) {
  if (auto modules = installed_npm_peer(peer)) return *modules;
  const std::filesystem::path dir = npm_peer_cache_folder(peer);
  if (dir.empty()) return make_err("scripts/install-npm-peer could not name the cache folder of " + peer);
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  const std::filesystem::path source = TQ_SOURCE_DIR;
  const ProgramRun installed =
      run_program("/usr/bin/flock", {dir.string() + ".lock", "/bin/bash", (source / "scripts/install-npm-peer").string(),
                            (source / peer).string()});
  if (auto modules = installed_npm_peer(peer)) return *modules;
  return make_err("the npm peer " + peer + " is not installed and could not be: " + installed.err);
}

}  // namespace tq::testing
