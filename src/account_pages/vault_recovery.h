// Getting back into the vault without another computer's approval: with
// the recovery phrase (every vault key version opened from the recovery
// blobs the service keeps, the key chain and the roster log checked against
// the phrase, then a "recover" roster entry signed by the phrase's recovery
// signing key), or, for a computer that still holds the current vault key
// of a vault with no active device left, by rejoining (a "rejoin" entry
// signed by that key). Every check runs before the one request that
// changes the service. Also the one reading of a typed phrase: numbering
// and line breaks dropped, so the numbered layout this system prints is
// accepted back as it stands. Touches the network, the key store (the
// vault key map under account.lock, the recovery public key) and
// account.json; the phrase and opened keys are wiped.
#pragma once

#include <string>
#include <string_view>

#include "account/account.h"
#include "account/premium_error.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::PremiumError;

// The words of a typed phrase joined by single blanks: each run of ASCII
// letters is a word (lower-cased), the last run of digits before it its
// number, everything else a separator; 24 words numbered 1 to 24 once each
// are put in number order, any other list keeps its typed order.
std::string normalize_phrase(std::string_view typed);
// The number of words normalize_phrase keeps.
size_t phrase_word_count(std::string_view typed);

Status<PremiumError> recover_with_phrase(Account& account, std::string_view typed_phrase);
Status<PremiumError> rejoin_vault(Account& account);

}  // namespace tq::account_pages
