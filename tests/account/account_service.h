// The loopback account service for the account tests (account_service.py,
// plain http on 127.0.0.1), with the unsigned control routes the tests use
// to seed it and set its switches, and the computers of one test: each an
// account folder with its own device keys, enrolled in one account.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account/account.h"
#include "account/api_client.h"
#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/signed_text.h"
#include "account/roster_entry.h"
#include "account/vault_keys.h"
#include "base/atomic_file.h"
#include "common/loopback_service.h"
#include "common/temp_dir.h"
#include "crypto/base64url.h"
#include "platform/child_process.h"
#include "roster_log.h"

namespace tq::account::test {

using Json = nlohmann::ordered_json;

// The account of the tests' computers.
inline const std::string kAccount = "01J0000000000000000000ACCT";

class AccountService {
 public:
  AccountService() {
    if (!service_.base().empty()) client_ = std::make_unique<ApiClient>(ApiClient::create(service_.base()).value());
  }

  const std::string& base() const { return service_.base(); }
  const ApiClient& client() const { return *client_; }

  Json control(const std::string& what, const Json& body) const {
    auto answer = client_->post("/v1/_test/" + what, body, nullptr);
    EXPECT_TRUE(answer.ok()) << what << ": " << (answer.ok() ? "" : answer.error().display());
    return answer.ok() ? *answer : Json();
  }
  Json read(const std::string& what) const {
    auto answer = client_->get("/v1/_test/" + what, nullptr);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : Json();
  }
  void switches(const Json& on) const { control("switches", on); }
  void stop() { service_.stop(); }
  Json requests() const { return read("requests")["requests"]; }

  void register_device(const std::string& account, const TestDevice& device) const {
    control("devices", {{"account", account},
                        {"device_id", device.id()},
                        {"sign_pub", crypto::encode_base64url(device.signing.public_key())}});
  }
  void set_account(const std::string& account, const PublicKey32& v1_auth_pub, int current_version = 1) const {
    control("accounts", {{"account", account},
                         {"v1_auth_pub", crypto::encode_base64url(v1_auth_pub)},
                         {"current_version", current_version}});
  }
  void append_roster(const std::string& account, const RosterLogEntry& entry) const {
    control("roster", {{"account", account}, {"entry", roster_entry_json(entry)}});
  }
  // Seeds an account's whole roster log with the service's view of it.
  void seed_roster(RosterLog& log) const {
    for (const RosterLogEntry& e : log.entries()) append_roster(log.account_id(), e);
  }

 private:
  tq::testing::LoopbackService service_{"tests/account/account_service.py", "the account service", "tq-account-service"};
  std::unique_ptr<ApiClient> client_;
};

// One computer of an account: an account folder with its device keys.
struct Computer {
  tq::testing::TempDir dir{"tq-computer"};
  TestDevice device;

  // Enrols the computer in the account (device keys, account id, device id)
  // and opens it against the service.
  Account enrol(const AccountService& service, const std::string& account_id, const char* device_state = "active") {
    AccountState s;
    s.api_base = service.base();
    s.account_id = account_id;
    s.device_id = device.id();
    s.device_state = device_state;
    EXPECT_TRUE(state::save_account_state_file(dir.path(), s).ok());
    Account account = open();
    EXPECT_TRUE(DeviceKeys::store(*account.keystore, device.signing.seed(), device.agree).ok());
    return account;
  }
  Account open() const { return std::move(Account::open(dir.path()).value()); }
};

// The service's record of a vault key version wrapped by `from` to `to`.
inline Json wrapped_record(const std::string& account_id, const VaultKey& key, const PublicKey32& recovery_pub,
                           const TestDevice& from, const TestDevice& to, const crypto::Secret32* previous) {
  const auto blob = wrap_vault_key(key, recovery_pub, account_id, to.id(), crypto::x25519_public(to.agree),
                                   from.agree.view());
  EXPECT_TRUE(blob.ok());
  const Fingerprint16 fingerprint = vault_key_fingerprint(key.key);
  const PublicKey32 auth = vault_auth_pub(key.key);
  crypto::Signature64 chain{};
  if (previous) chain = sign_with_vault_auth(*previous, chain_signing_text(account_id, key.version, fingerprint, auth));
  return Json{{"key_version", key.version},
              {"blob", crypto::encode_base64url(*blob)},
              {"created_by", from.id()},
              {"fingerprint", crypto::encode_base64url(fingerprint)},
              {"vault_auth_pub", crypto::encode_base64url(auth)},
              {"chain_signature", crypto::encode_base64url(chain)}};
}

// An account of its own with one computer and a one-entry roster log.
struct MemberAccount {
  explicit MemberAccount(std::string id) : account(std::move(id)), log(account) {}
  // Seeds the service with the account, its device and roster, enrols the
  // computer and gives it vault key 1.
  void join(const AccountService& service) {
    log.push(log.genesis(computer.device));
    service.register_device(account, computer.device);
    service.set_account(account, vault_auth_pub(log.vault_key(1)));
    service.seed_roster(log);
    Account a = computer.enrol(service, account);
    VaultKeyMap keys;
    keys[1] = log.vault_key(1);
    ASSERT_TRUE(save_vault_keys(a, keys).ok());
    identity = roster_entry_hash(log.entries()[0], account);
  }
  Account open() const { return computer.open(); }

  std::string account;
  Computer computer;
  RosterLog log;
  Digest32 identity{};
};

}  // namespace tq::account::test
