#include "account/user_key_sending.h"

#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "state/private_file.h"

namespace tq::account {

namespace fs = std::filesystem;

bool send_keys_chosen(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / kSendKeysFile, ec));
}

Status<AccountError> save_send_keys_choice(const fs::path& folder, bool send) {
  const fs::path file = folder / kSendKeysFile;
  if (send) {
    auto written = state::write_private_file(file, "on");
    if (!written.ok()) {
      return make_err(AccountError::state("saving the choice to send keys: " + written.error().message()));
    }
    return {};
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec.value() != ENOENT) {
    return make_err(AccountError::state("saving the choice to send keys: " + base::os_error_text(ec.value())));
  }
  return {};
}

}  // namespace tq::account
