// Push and pull of one project of mixed files (text that compresses, and
// random bytes that do not, like pictures) through the backup's own code:
// the folder scanned, every file read in 4 MiB pieces, hashed, cut into
// blocks, named, sealed and stored, then a second folder filled from the
// snapshot (blocks fetched, opened, checked, written through temporary files
// and renamed). Beside each, measured in the same run on the same bytes, the
// floor: SHA-256 of the files plus the block naming and sealing (push), or
// the opening and hashing (pull), with nothing else. The store is one in
// memory, so the figures are the client's own cost, not a network's.
// Usage: tq_bench_studio_backup [MiB, default 256]. Run by hand; not in CI.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/random.h"
#include "common/machine.h"
#include "crypto/sha256.h"
#include "studio/backup_pull.h"
#include "studio/backup_push.h"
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

// Files of 4 KiB to 24 MiB, half text, half random.
std::vector<std::pair<std::string, std::vector<uint8_t>>> mixed_files(uint64_t total) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  const size_t sizes[] = {4096, 65536, 700000, 3 << 20, 9 << 20, 24 << 20};
  uint64_t made = 0;
  for (size_t i = 0; made < total; ++i) {
    const size_t size = std::min<uint64_t>(sizes[i % 6], total - made);
    std::vector<uint8_t> bytes(size);
    if (i % 2 == 0) {
      base::fill_random(bytes.data(), bytes.size());
    } else {
      static const std::string words = "menu soup bread wine cheese price table chair order ";
      // Text of its own per file, so no block repeats another's.
      for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(words[(k * 7 + k / 13 + k / (i + 5)) % words.size()]);
      std::snprintf(reinterpret_cast<char*>(bytes.data()), std::min<size_t>(size, 24), "file %zu", i);
    }
    files.emplace_back((i % 2 == 0 ? "pictures/p" : "pages/t") + std::to_string(i) + (i % 2 == 0 ? ".jpg" : ".html"),
                       std::move(bytes));
    made += size;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const uint64_t total = mib << 20;
  bench::print_machine();
  const fs::path root = fs::temp_directory_path() / ("tq-bench-studio-" + std::to_string(::getpid()));
  const fs::path from = root / "from";
  const fs::path into = root / "into";
  fs::create_directories(from);
  account::VaultKey key;
  key.version = 1;
  base::fill_random(key.key.data(), 32);
  const std::vector<account::VaultKey> keys = {key};

  const auto files = mixed_files(total);
  for (const auto& [path, bytes] : files) {
    fs::create_directories((from / path).parent_path());
    std::ofstream(from / path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  }
  Meta meta;
  meta.name = "Bench";
  meta.slug = "bench";
  meta.id = std::string(kId);
  (void)write_project_meta(from, meta);
  meta.id = std::string(kId);
  std::printf("project: %zu files, %llu MiB (half random, half text)\n", files.size(),
              static_cast<unsigned long long>(mib));

  // The floor of a push: hash every file, name and seal every block.
  auto start = Clock::now();
  std::vector<crypto::Bytes> sealed;
  for (const auto& [path, bytes] : files) {
    (void)crypto::sha256_hex(bytes);
    for (size_t at = 0; at < bytes.size(); at += kBlockBytes) {
      const size_t n = std::min<size_t>(kBlockBytes, bytes.size() - at);
      auto block = seal_block(key, key, kAccount, crypto::ByteView(bytes.data() + at, n));
      sealed.push_back(std::move(block->sealed));
    }
  }
  const double push_floor = seconds_since(start);

  MemoryStore store;
  start = Clock::now();
  const PushOutcome pushed = push_project_backup(PushRequest{store, keys, kAccount, "bench", from, meta, {}, 1700000000});
  const double push_time = seconds_since(start);
  if (pushed.kind != PushOutcome::Kind::kPushed) {
    std::fprintf(stderr, "push failed: %s\n", pushed.message.c_str());
    return 1;
  }

  // The floor of a pull: open every sealed block and hash what it holds.
  start = Clock::now();
  {
    size_t i = 0;
    for (const auto& [path, bytes] : files) {
      crypto::Sha256Stream digest;
      for (size_t at = 0; at < bytes.size(); at += kBlockBytes, ++i) {
        const size_t n = std::min<size_t>(kBlockBytes, bytes.size() - at);
        const std::string id = block_id(key, kAccount, crypto::ByteView(bytes.data() + at, n));
        auto content = open_block(keys, kAccount, id, sealed[i]);
        digest.update(*content);
      }
      (void)digest.finish_hex();
    }
  }
  const double pull_floor = seconds_since(start);

  fs::create_directories(into);
  (void)write_project_meta(into, meta);
  start = Clock::now();
  const PullOutcome pulled = pull_project_backup(PullRequest{store, keys, kAccount, into, kId, 1700000000, 1700000000});
  const double pull_time = seconds_since(start);
  if (pulled.kind != PullOutcome::Kind::kPulled || !pulled.report.problems.empty()) {
    std::fprintf(stderr, "pull failed: %s\n", pulled.message.c_str());
    return 1;
  }
  const double mb = static_cast<double>(total) / (1 << 20);
  std::printf("push: %.2f s (%.0f MiB/s), %zu blocks; floor (hash, name, seal): %.2f s (%.0f MiB/s); ratio %.2f\n",
              push_time, mb / push_time, pushed.blocks_uploaded, push_floor, mb / push_floor, push_time / push_floor);
  std::printf("pull: %.2f s (%.0f MiB/s), %zu files; floor (open, hash): %.2f s (%.0f MiB/s); ratio %.2f\n", pull_time,
              mb / pull_time, pulled.report.written.size(), pull_floor, mb / pull_floor, pull_time / pull_floor);
  fs::remove_all(root);
  return 0;
}
