#include "store_connection.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/settings.h"
#include "base/text.h"
#include "daemon_client/daemon_client.h"
#include "local_state/well_known_paths.h"
#include "mcp/preamble.h"
#include "platform/identity.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::stdio {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> non_empty_setting(const char* name) {
  auto value = base::env_text_now(name);
  if (!value) return std::nullopt;
  std::string trimmed(base::trim_unicode_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The AI client that started us: our parent's program.
std::optional<std::string> client_program() {
  auto path = platform::parent_program_path();
  if (!path) return std::nullopt;
  return path->string();
}

// On a new computer the first AI client to start us comes before any daemon
// has made the default data folder; it is made here (private, as the
// daemon makes it) so that the daemon we start can create the store in it.
// A folder named by TAVELQUORN_DIR or a client configuration is never
// made: a mistyped name must not quietly become a new, empty store.
void make_default_data_folder(const fs::path& store) {
  const std::optional<fs::path> shells = daemon::shell_default_data_dir();
  const std::optional<fs::path> clients = daemon::client_default_data_dir();
  if (store != shells && store != clients) return;
  std::error_code ec;
  if (fs::exists(store, ec) || ec) return;
  fs::create_directories(store.parent_path(), ec);
  if (ec) return;
  (void)platform::ensure_private_dir(store);
}

}  // namespace

Result<platform::UniqueFd, std::string> connect_store_daemon(std::chrono::milliseconds limit, const fs::path& store) {
  make_default_data_folder(store);
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) {
    return make_err("no TavelQuorn store at " + store.string() + ": " + canonical.error().message +
                    "; next: start TavelQuorn once, or set TAVELQUORN_DIR to the store folder");
  }
  auto fd = daemon_client::ensure_store_daemon(canonical.value(), limit);
  if (!fd.ok()) {
    return make_err("couldn't reach or start the TavelQuorn daemon for " + canonical.value().string() + ": " +
                    fd.error());
  }
  return std::move(fd).value();
}

std::string local_preamble(Speaker speaker, const std::optional<std::string>& token_when_unset) {
  std::optional<std::string> token = non_empty_setting("TAVELQUORN_CLIENT_TOKEN");
  if (!token) token = token_when_unset;
  // Declaring no client program leaves the daemon this program's own path.
  const std::optional<std::string> host = speaker == Speaker::kStartingClient ? client_program() : std::nullopt;
  return mcp::local_preamble_line(non_empty_setting("TAVELQUORN_PARTITION"), token, host) + "\n";
}

}  // namespace tq::stdio
