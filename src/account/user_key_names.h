// The rules every program of the account layer applies to the user's saved
// keys before anything is stored or recorded: which names a key may have
// (a key reaches a program as an environment variable of that name, so
// names that change how programs or the system's loader behave are
// refused), which values are accepted, the key store entry a key lives
// under, and how request texts from outside are cleaned before they are
// shown to the owner. Pure; touches nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::account {

// None for a valid key name (2 to 64 of "A"-"Z", "0"-"9", "_", a letter
// first, and not a name programs read for their own settings), else the
// refusal.
std::optional<std::string> validate_key_name(std::string_view name);
// The same as a status, for operations that refuse a bad name first.
Status<std::string> require_key_name(std::string_view name);

// The key store entry of a key: "user-" and the name with "_" as "-".
std::string key_entry_name(std::string_view name);

// The part of `value` that is stored: a view into the caller's bytes with
// white space trimmed from both ends, so the key is never copied. Refused
// when empty, over 960 bytes, not UTF-8, or holding a control character.
struct KeyValueCheck {
  crypto::ByteView value;
  std::optional<std::string> refusal;
};
KeyValueCheck check_key_value(crypto::ByteView value);

// Control and invisible formatting characters dropped, the first `limit`
// characters kept, white space trimmed at both ends.
std::string clean_request_text(std::string_view text, size_t limit);

}  // namespace tq::account
