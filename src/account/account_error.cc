/*
 * Turns an account failure into display text: service and key failures use their own words, key
 * store and state failures get a prefix.
 */
#include "account/account_error.h"

namespace tq::account {

std::string AccountError::display() const {
  switch (kind) {
    case Kind::kApi:
      return api.display();
    case Kind::kCrypto:
      return crypto.display();
    case Kind::kKeystore:
      return "keystore error: " + text;
    case Kind::kState:
      return "couldn't read or write the account state: " + text;
    case Kind::kMessage:
    case Kind::kMissing:
      break;
  }
  return text;
}

}  // namespace tq::account
