// Where a test's saved keys end up, in the words the owner is shown: in the
// desktop keyring when the test runs under tests/keyring/with_keyring.sh
// (which hands the keyring's password down as TQ_KEYRING_PASSWORD), else in
// the account folder's files, since no keyring answers elsewhere in the
// tests.
#pragma once

#include <cstdlib>
#include <string>

namespace tq::testing {

inline constexpr const char* kKeysInTheKeyring = "Keys are kept in your desktop keyring.";
inline constexpr const char* kKeysInFilesWithoutAKeyring =
    "Keys are kept in files only your user account can read, in TavelQuorn's account folder. This computer has no "
    "desktop keyring TavelQuorn can use, so anyone who can open your files as you, or a backup of your home folder, "
    "can read them.";
inline constexpr const char* kKeysInFilesAsChosen =
    "Keys are kept in files only your user account can read, in TavelQuorn's account folder, because "
    "TAVELQUORN_KEYSTORE is set to file. Anyone who can open your files as you, or a backup of your home folder, can "
    "read them.";

inline std::string keys_kept_here() {
  return std::getenv("TQ_KEYRING_PASSWORD") ? kKeysInTheKeyring : kKeysInFilesWithoutAKeyring;
}

}  // namespace tq::testing
