// This computer's credential manager: the freedesktop Secret Service on the
// session bus (GNOME Keyring, KeePassXC), reached through libsecret. A
// credential is addressed by a service name and a user name (the two
// attributes of the program's own item schema) and holds one secret text.
//
// Every call is one short exchange on the calling thread with a service
// handle of its own, dropped afterwards, so a keyring that restarts or
// appears later is found by the next call. A session that names no bus
// (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus) has no keyring:
// no bus is ever started from here. Nothing ever asks the person
// (no unlock prompt): a locked keyring is a failure. A bus that cannot be
// reached, or no program on it that owns the Secret Service (one the bus
// could start for it is not started), is told apart from every other
// failure (`unavailable`), so that callers can keep their secrets
// elsewhere on such a computer. The shared bus
// connection is kept from ending the process when the bus goes away.
// Secret texts pass from libsecret's non-swappable memory straight into the
// caller's buffer. Touches the session bus only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::secret_service {

struct SecretServiceError {
  // No Secret Service answers on this computer.
  bool unavailable = false;
  std::string message;
};

struct CredentialAddress {
  std::string_view service;
  std::string_view user;
};

// Reads the credential's secret text into the memory `buffer_for(size)`
// hands out; false when no such credential exists.
Result<bool, SecretServiceError> read_secret(CredentialAddress address,
                                             const std::function<std::span<uint8_t>(size_t size)>& buffer_for);
// Creates the credential in the default keyring or replaces its secret.
// `label` is what keyring programs show for it.
Status<SecretServiceError> write_secret(CredentialAddress address, std::string_view label,
                                        std::span<const uint8_t> secret_text);
// Removes every credential with this address; none is success.
Status<SecretServiceError> delete_secret(CredentialAddress address);

}  // namespace tq::secret_service
