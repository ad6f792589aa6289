/*
 * Builds the sentence shown for a key error; kMalformed leaves the switch and takes the wording
 * after it.
 */
#include "account/crypto_error.h"

namespace tq::account {

std::string CryptoError::display() const {
  switch (kind) {
    case Kind::kPhrase:
      return "the recovery phrase is not valid: " + text;
    case Kind::kUnwrap:
      return "a wrapped key could not be opened: " + text;
    case Kind::kMalformed:
      break;
  }
  return "key material is malformed: " + text;
}

}  // namespace tq::account
