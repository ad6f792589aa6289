/*
 * Finds the program behind a store's lock and words a sentence when that program sits in a
 * different folder. The two-argument function goes from lock to noted pid, executable path,
 * program name and folder, and gives no sentence at the first step that yields nothing. The
 * one-argument form supplies the running program's folder, and the refusal form lets two JSON-RPC
 * codes through to it.
 */
#include "daemon_client/other_installation.h"

#include <system_error>

#include "platform/identity.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::daemon_client {
namespace {

constexpr std::string_view kProgramPrefix = "tavelquorn_";
constexpr std::string_view kGone = " (deleted)";
// JSON-RPC's invalid request and method not found: the answers to a
// stranger's handshake and administration request.
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;

// Canonicalising needs the path to exist; when it fails, the path is only tidied as text and its
// links stay unresolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

}  // namespace

std::optional<std::string> other_installation_holder(const fs::path& store_dir, const fs::path& own_folder) {
  if (!store::is_store_locked(store_dir, store::FileSystem::real())) return std::nullopt;
  const std::optional<uint32_t> pid = store::read_lock_holder_pid(store_dir, store::FileSystem::real());
  // Checked before the cast to a signed pid, where 4294967295 would become -1.
  if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  const std::optional<fs::path> exe = platform::process_exe_path(static_cast<pid_t>(*pid));
  if (!exe) return std::nullopt;
  // A program renamed over while it runs (an install in place) is still
  // the one of its folder.
  std::string name = exe->filename().string();
  // "tavelquorn_daemon (deleted)" has 27 characters; dropping the suffix's 10 leaves the 17 of the
  // name compared below.
  if (name.ends_with(kGone)) name.resize(name.size() - kGone.size());
  if (!name.starts_with(kProgramPrefix)) return std::nullopt;
  const fs::path folder = exe->parent_path();
  if (folder == resolved(own_folder)) return std::nullopt;
  const fs::path program = folder / name;
  const std::string holder = name == "tavelquorn_daemon" ? "the running daemon is " + program.string()
                                                         : store_dir.string() + " is held by " + program.string();
  return holder + ", another installation's program; stop it (Ctrl+C where it runs in a terminal, or " +
         (folder / "tavelquorn_uninstall").string() + " --stop-daemon-only) and try again";
}

std::optional<std::string> other_installation_holder(const fs::path& store_dir) {
  auto own = platform::current_program_path();
  if (!own.ok()) return std::nullopt;
  // Resolved before the parent is taken, so a program started through a symlink counts by its real
  // file's folder, not the link's.
  return other_installation_holder(store_dir, resolved(own.value()).parent_path());
}

std::optional<std::string> refused_by_other_installation(const fs::path& store_dir, const SessionError& error) {
  if (error.kind != SessionError::Kind::kRpcError) return std::nullopt;
  if (error.rpc_code != kInvalidRequest && error.rpc_code != kMethodNotFound) return std::nullopt;
  return other_installation_holder(store_dir);
}

}  // namespace tq::daemon_client
