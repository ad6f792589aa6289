// Two computers A and B of one account against the loopback account
// service: A made the vault and added B; both hold vault key version 1 and
// are active, each in an account folder of its own. What the personal
// stream, the files stream and the synced-keys tests start from.
#pragma once

#include <gtest/gtest.h>

#include "account/account_service.h"
#include "account/vault_keys.h"
#include "common/log_capture.h"
#include "records/sync_records.h"
#include "sync/sync_position.h"

namespace tq::sync_client::testing {

using account::test::AccountService;
using account::test::Computer;
using account::test::kAccount;
using account::test::RosterLog;
using Json = nlohmann::ordered_json;

class SyncAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    log.push(log.genesis(a.device));
    log.push(log.add(a.device, b.device, 1));
    service.register_device(kAccount, a.device);
    service.register_device(kAccount, b.device);
    service.set_account(kAccount, account::vault_auth_pub(log.vault_key(1)));
    service.seed_roster(log);
    for (Computer* c : {&a, &b}) {
      account::Account opened = c->enrol(service, kAccount);
      account::VaultKeyMap keys;
      keys[1] = log.vault_key(1);
      ASSERT_TRUE(account::save_vault_keys(opened, keys).ok());
      ASSERT_TRUE(account::save_recovery_pub(opened, recovery_pub).ok());
      opened.state.vault_key_version = 1;
      ASSERT_TRUE(account::save_account(opened).ok());
    }
  }

  static records::SyncOp memory(const std::string& key, const std::string& text, uint64_t t) {
    records::SyncOp::Create create;
    create.key = key;
    create.t = t;
    create.text = text;
    create.embedding = "AAA8";
    create.model_id = "0123456789abcdef0123456789abcdef";
    create.dim = 1;
    return records::SyncOp{create};
  }

  static sync::PendingUpload ops_upload(std::vector<records::SyncOp> ops, uint64_t upto = 1) {
    return sync::PendingUpload{std::move(ops), "ops", upto, false};
  }

  static sync::SyncPosition fresh() {
    sync::SyncPosition p;
    p.account_id = kAccount;
    return p;
  }

  Json sync_state() const { return service.read("sync"); }

  AccountService service;
  RosterLog log{kAccount};
  Computer a, b;
  crypto::PublicKey32 recovery_pub = crypto::x25519_public(crypto::random_secret32());
};

}  // namespace tq::sync_client::testing
