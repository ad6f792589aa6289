// Two computers of one account against the loopback account service, each
// with its own account folder (device keys, the roster, vault key 1) and
// its own sites root, for the tests that back a project up through the real
// project stream and block storage.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account/account_service.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "studio/account_backup_store.h"
#include "studio/backup_pass.h"
#include "studio/project_meta.h"

namespace tq::studio::testing {



// A computer: its account folder and sites root.
struct Device {
  account::test::Computer computer;
  tq::testing::TempDir sites{"tq-sites"};

  std::unique_ptr<AccountBackupStore> store() const {
    auto opened = AccountBackupStore::open(computer.dir.path());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  std::filesystem::path project(const std::string& slug = "menu") const { return sites.path() / slug; }
};

class BackupService : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_account();
    sign_in(a);
    sign_in(b);
  }

  // The account with both computers in its roster, on the service.
  void seed_account() {
    ASSERT_FALSE(service.base().empty());
    log.push(log.genesis(a.computer.device));
    log.push(log.add(a.computer.device, b.computer.device, 1));
    service.register_device(account::test::kAccount, a.computer.device);
    service.register_device(account::test::kAccount, b.computer.device);
    service.set_account(account::test::kAccount, account::vault_auth_pub(log.vault_key(1)));
    service.seed_roster(log);
  }
  // The computer enrolled in the account, holding vault key 1.
  void sign_in(Device& d) {
    account::Account opened = d.computer.enrol(service, account::test::kAccount);
    account::VaultKeyMap keys;
    keys[1] = log.vault_key(1);
    ASSERT_TRUE(account::save_vault_keys(opened, keys).ok());
    opened.state.vault_key_version = 1;
    ASSERT_TRUE(account::save_account(opened).ok());
  }

  // One backup pass of the device's project, as the studio runs it.
  PassRecord pass(const Device& d, const std::string& slug = "menu", bool confirmed = false, int64_t now = 1700000000) {
    auto store = d.store();
    if (!store) return {};
    const auto record = read_project_meta(d.project(slug));
    EXPECT_TRUE(record.has_value());
    if (!record) return {};
    const FilesSession& session = store->session();
    StorageBudget budget;
    budget.deletions_confirmed = confirmed;
    auto result = sync_project_backup(PushRequest{*store, session.vault_keys, session.account_id, session.device_id,
                                                  d.project(slug), *record, budget, now});
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? std::move(result).value() : PassRecord{};
  }

  account::test::AccountService service;
  account::test::RosterLog log{account::test::kAccount};
  Device a, b;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline Meta new_project(const std::filesystem::path& folder, const std::string& slug, const std::string& id) {
  Meta meta;
  meta.name = "Menu";
  meta.slug = slug;
  meta.id = id;
  EXPECT_TRUE(write_project_meta(folder, meta).ok());
  return meta;
}

// Every file of the folder below it, by relative path, with its bytes; the
// studio's own folder left out but for the saved conversation.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".tavelquorn") {
      it.disable_recursion_pending();
      if (std::filesystem::exists(root / ".tavelquorn/transcript.json")) {
        out[".tavelquorn/transcript.json"] = tq::testing::file_text(root / ".tavelquorn/transcript.json");
      }
      continue;
    }
    if (it->symlink_status().type() == std::filesystem::file_type::regular) {
      out[relative] = tq::testing::file_text(it->path());
    }
  }
  return out;
}

// A store that runs `hook` before the first block is fetched: the moment a
// pull or a restore is busy writing files. With `hide_snapshots` it lists
// no snapshot, as when a project's first backup never finished.
class HookedStore final : public BackupStore {
 public:
  HookedStore(const BackupStore& inner, std::function<void()> hook, bool hide_snapshots = false)
      : inner_(inner), hook_(std::move(hook)), hide_snapshots_(hide_snapshots) {}
  Result<std::vector<std::string>, std::string> list(std::string_view prefix) const override {
    if (hide_snapshots_ && prefix.ends_with("/snapshots/")) return std::vector<std::string>{};
    return inner_.list(prefix);
  }
  Result<std::optional<crypto::Bytes>, std::string> get(std::string_view key, uint64_t limit) const override {
    if (key.find("/blocks/") != std::string_view::npos && hook_) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return inner_.get(key, limit);
  }
  Result<bool, std::string> put(std::string_view key, const crypto::Bytes& bytes) const override {
    return inner_.put(key, bytes);
  }
  Status<std::string> remove(const std::vector<std::string>& keys) const override { return inner_.remove(keys); }
  void prefetch(const std::vector<std::string>& keys) const override { inner_.prefetch(keys); }
  Result<bool, std::string> put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                         const std::vector<std::string>& names) const override {
    return inner_.put_manifest(key, bytes, names);
  }

 private:
  const BackupStore& inner_;
  mutable std::function<void()> hook_;
  bool hide_snapshots_;
};

}  // namespace tq::studio::testing
