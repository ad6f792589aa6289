// The failure of every operation of the account layer, one of five kinds,
// each with the display text callers hand on to pages, logs and other
// programs: a service failure (ApiError), a key failure (CryptoError), a key
// store failure, local account data that could not be read, parsed, locked
// or written, a sentence for the person, or a sentence naming what this
// computer has not received yet (a key version, a roster history), which
// callers may retry later and so tell apart by kind, never by text. Pure.
#pragma once

#include <string>

#include "account/api_error.h"
#include "account/crypto_error.h"

namespace tq::account {

struct AccountError {
  enum class Kind { kApi, kCrypto, kKeystore, kState, kMessage, kMissing };
  Kind kind = Kind::kMessage;
  ApiError api;        // kApi
  CryptoError crypto;  // kCrypto
  std::string text;    // kKeystore, kState, kMessage, kMissing

  static AccountError from_api(ApiError e) { return {Kind::kApi, std::move(e), {}, {}}; }
  static AccountError from_crypto(CryptoError e) { return {Kind::kCrypto, {}, std::move(e), {}}; }
  static AccountError keystore(std::string t) { return {Kind::kKeystore, {}, {}, std::move(t)}; }
  static AccountError state(std::string t) { return {Kind::kState, {}, {}, std::move(t)}; }
  static AccountError message(std::string t) { return {Kind::kMessage, {}, {}, std::move(t)}; }
  static AccountError missing(std::string t) { return {Kind::kMissing, {}, {}, std::move(t)}; }

  // kKeystore: "keystore error: " + text; kState: "couldn't read or write
  // the account state: " + text; kMessage and kMissing the text
  // itself; the others their own display.
  std::string display() const;
};

}  // namespace tq::account
