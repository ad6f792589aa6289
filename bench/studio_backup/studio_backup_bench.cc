// Push and pull of one project of mixed files (text that compresses, and
// random bytes that do not, like pictures) through the backup's own code:
// the folder scanned, every file read in 4 MiB pieces, hashed, cut into
// blocks, named, sealed and stored, then a second folder filled from the
// snapshot (blocks fetched, opened, checked, written through temporary files
// and renamed). Twice: with a store in memory (the client's own cost), then
// with the real AccountBackupStore of one computer pushing and another
// pulling through the loopback account service (plain http on 127.0.0.1,
// written in Python, holding the blocks in its memory), which this starts.
// Beside them, measured in the same run on the same bytes, the floor:
// reading and hashing the files plus compressing, naming and sealing every
// block (push), or opening every sealed block and hashing what it holds
// (pull), with nothing else. Files are written to disk one at a time and
// never held together in memory.
// Usage: tq_bench_studio_backup [--mib N] (default 256; 1024 is the issue's
// 1 GB). Run by hand; not in CI.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <string>

#include "account/account_service.h"
#include "base/random.h"
#include "common/machine.h"
#include "crypto/sha256.h"
#include "studio/account_backup_store.h"
#include "studio/backup_pull.h"
#include "studio/backup_push.h"
#include "studio/backup_state.h"
#include "studio/blocks.h"
#include "studio/project_meta.h"

namespace {

using namespace tq;
using namespace tq::studio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccount = "bench-account";
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Objects by name, as the account would hold them.
class MemoryStore final : public BackupStore {
 public:
  Result<std::vector<std::string>, std::string> list(std::string_view prefix) const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = objects_.lower_bound(std::string(prefix)); it != objects_.end() && it->first.starts_with(prefix);
         ++it) {
      out.push_back(it->first);
    }
    return out;
  }
  Result<std::optional<crypto::Bytes>, std::string> get(std::string_view key, uint64_t) const override {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(std::string(key));
    if (it == objects_.end()) return std::optional<crypto::Bytes>();
    return std::optional<crypto::Bytes>(it->second);
  }
  Result<bool, std::string> put(std::string_view key, const crypto::Bytes& bytes) const override {
    std::lock_guard lock(mutex_);
    objects_[std::string(key)] = bytes;
    return true;
  }
  Status<std::string> remove(const std::vector<std::string>&) const override { return {}; }
  void prefetch(const std::vector<std::string>&) const override {}
  Result<bool, std::string> put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                         const std::vector<std::string>&) const override {
    return put(key, bytes);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, crypto::Bytes> objects_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "studio_backup: %s\n", what.c_str());
  std::exit(1);
}

// Files of 4 KiB to 24 MiB, half text, half random, written one by one;
// their relative paths.
std::vector<std::string> write_mixed_files(const fs::path& folder, uint64_t total) {
  std::vector<std::string> paths;
  const size_t sizes[] = {4096, 65536, 700000, 3 << 20, 9 << 20, 24 << 20};
  static const std::string words = "menu soup bread wine cheese price table chair order ";
  std::vector<uint8_t> bytes;
  uint64_t made = 0;
  for (size_t i = 0; made < total; ++i) {
    const size_t size = std::min<uint64_t>(sizes[i % 6], total - made);
    bytes.resize(size);
    if (i % 2 == 0) {
      base::fill_random(bytes.data(), bytes.size());
    } else {
      // Text of its own per file, so no block repeats another's.
      for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(words[(k * 7 + k / 13 + k / (i + 5)) % words.size()]);
      std::snprintf(reinterpret_cast<char*>(bytes.data()), std::min<size_t>(size, 24), "file %zu", i);
    }
    const std::string path =
        (i % 2 == 0 ? "pictures/p" : "pages/t") + std::to_string(i) + (i % 2 == 0 ? ".jpg" : ".html");
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    paths.push_back(path);
    made += size;
  }
  return paths;
}

// The floor of a push: every file read and hashed, every block compressed,
// named and sealed.
double push_floor(const fs::path& folder, const std::vector<std::string>& paths, const account::VaultKey& key) {
  const auto start = Clock::now();
  std::vector<uint8_t> piece(kBlockBytes);
  for (const std::string& path : paths) {
    std::ifstream in(folder / path, std::ios::binary);
    crypto::Sha256Stream digest;
    for (;;) {
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      const crypto::ByteView content(piece.data(), n);
      digest.update(content);
      if (!seal_block(key, key, kAccount, content).ok()) fail("sealing a block");
    }
    (void)digest.finish_hex();
  }
  return seconds_since(start);
}

// The floor of a pull: every sealed block of the store opened and what it
// holds hashed.
double pull_floor(const MemoryStore& store, std::span<const account::VaultKey> keys) {
  auto names = store.list("studio/");
  if (!names.ok()) fail("listing the store");
  std::vector<std::pair<std::string, crypto::Bytes>> blocks;
  for (const std::string& name : *names) {
    const size_t at = name.rfind("/blocks/");
    if (at == std::string::npos) continue;
    blocks.emplace_back(name.substr(at + 8), **store.get(name, 0));
  }
  const auto start = Clock::now();
  for (const auto& [id, sealed] : blocks) {
    auto content = open_block(keys, kAccount, id, sealed);
    if (!content.ok()) fail("opening a block: " + content.error());
    (void)crypto::sha256_hex(*content);
  }
  return seconds_since(start);
}

struct Run {
  double push = 0;
  double pull = 0;
  size_t blocks = 0;
  size_t files = 0;
};

Run push_and_pull(const BackupStore& from_store, const BackupStore& into_store,
                  std::span<const account::VaultKey> keys, std::string_view account_id, std::string_view device_id,
                  const fs::path& from, const fs::path& into, const Meta& meta) {
  Run run;
  auto start = Clock::now();
  const PushOutcome pushed =
      push_project_backup(PushRequest{from_store, keys, account_id, device_id, from, meta, {}, 1700000000});
  run.push = seconds_since(start);
  if (pushed.kind != PushOutcome::Kind::kPushed) fail("push: " + pushed.message);
  run.blocks = pushed.blocks_uploaded;
  fs::create_directories(into);
  (void)write_project_meta(into, meta);
  start = Clock::now();
  const PullOutcome pulled =
      pull_project_backup(PullRequest{into_store, keys, account_id, into, meta.id, 1700000000, 1700000000});
  run.pull = seconds_since(start);
  if (pulled.kind != PullOutcome::Kind::kPulled || !pulled.report.problems.empty()) fail("pull: " + pulled.message);
  run.files = pulled.report.written.size();
  return run;
}

void print_run(const char* what, const Run& run, double mib, double push_floor_s, double pull_floor_s) {
  std::printf("%s push: %.2f s (%.0f MiB/s), %zu blocks; floor %.2f s (%.0f MiB/s); ratio %.2f\n", what, run.push,
              mib / run.push, run.blocks, push_floor_s, mib / push_floor_s, run.push / push_floor_s);
  std::printf("%s pull: %.2f s (%.0f MiB/s), %zu files; floor %.2f s (%.0f MiB/s); ratio %.2f\n", what, run.pull,
              mib / run.pull, run.files, pull_floor_s, mib / pull_floor_s, run.pull / pull_floor_s);
}

// The loopback account service with two computers of one account, each with
// vault key 1, as the studio's own tests set them up.
struct LoopbackAccount {
  LoopbackAccount() {
    if (service.base().empty()) fail("the loopback account service did not start");
    log.push(log.genesis(a.device));
    log.push(log.add(a.device, b.device, 1));
    service.register_device(account::test::kAccount, a.device);
    service.register_device(account::test::kAccount, b.device);
    service.set_account(account::test::kAccount, account::vault_auth_pub(log.vault_key(1)));
    service.seed_roster(log);
    for (account::test::Computer* c : {&a, &b}) {
      account::Account opened = c->enrol(service, account::test::kAccount);
      account::VaultKeyMap keys;
      keys[1] = log.vault_key(1);
      if (!account::save_vault_keys(opened, keys).ok()) fail("saving the vault keys");
      opened.state.vault_key_version = 1;
      if (!account::save_account(opened).ok()) fail("saving the account");
    }
  }
  std::unique_ptr<AccountBackupStore> store(const account::test::Computer& c) const {
    auto opened = AccountBackupStore::open(c.dir.path());
    if (!opened.ok()) fail("opening the backup store: " + opened.error());
    return std::move(opened).value();
  }

  account::test::AccountService service;
  account::test::RosterLog log{account::test::kAccount};
  account::test::Computer a, b;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: tq_bench_studio_backup [--mib N]\n");
      return 2;
    }
  }
  if (mib == 0) fail("--mib wants a number above 0");
  const uint64_t total = mib << 20;
  bench::print_machine();
  const fs::path root = fs::temp_directory_path() / ("tq-bench-studio-" + std::to_string(::getpid()));
  const fs::path from = root / "from";
  fs::create_directories(from);
  account::VaultKey key;
  key.version = 1;
  base::fill_random(key.key.data(), 32);
  const std::vector<account::VaultKey> keys = {key};

  const std::vector<std::string> paths = write_mixed_files(from, total);
  Meta meta;
  meta.name = "Bench";
  meta.slug = "bench";
  meta.id = std::string(kId);
  (void)write_project_meta(from, meta);
  std::printf("project: %zu files, %llu MiB (half random, half text)\n", paths.size(),
              static_cast<unsigned long long>(mib));
  const double mb = static_cast<double>(mib);

  const double push_floor_s = push_floor(from, paths, key);
  double pull_floor_s = 0;
  {
    MemoryStore store;
    const Run run = push_and_pull(store, store, keys, kAccount, "bench", from, root / "into-memory", meta);
    pull_floor_s = pull_floor(store, keys);
    print_run("memory store:   ", run, mb, push_floor_s, pull_floor_s);
  }
  fs::remove_all(root / "into-memory");
  // The same folder pushed afresh to another account.
  if (!clear_backup_state(from).ok()) fail("clearing the backup notes");
  {
    LoopbackAccount account;
    const auto store_a = account.store(account.a);
    const auto store_b = account.store(account.b);
    const FilesSession& session = store_a->session();
    const Run run = push_and_pull(*store_a, *store_b, session.vault_keys, session.account_id, session.device_id, from,
                                  root / "into-service", meta);
    print_run("account service:", run, mb, push_floor_s, pull_floor_s);
  }
  fs::remove_all(root);
  return 0;
}
