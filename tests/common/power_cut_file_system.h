// A file system in memory that loses power on request. Each file keeps the
// bytes it had at its last flush (its durable bytes) beside its current ones,
// and each folder the entries it had at its last flush beside its current
// ones. Every call that changes something counts as one operation; a cut
// armed at operation n happens just before the n-th such call, and from then
// on every call fails, as a dead process would see nothing. restart() brings
// the file system back as the disk would come up after the cut:
//
// - kDropUnsynced: exactly what was flushed, files and folder entries;
// - kKeepHalfOfUnsynced: every file keeps the first half of what it gained
//   since its last flush (unflushed appends partly on the platter); folder
//   entries as flushed;
// - kTearLastWrite: everything written reached the disk except the second
//   half of the very last write, and folder entries as they were last seen
//   (a kernel that wrote back all but the tail).
//
// Folders, once created, always exist (the store's own folder is made before
// any test begins). Locks are per file and die with the cut. Not thread-safe
// beyond what the store asks of it: one writer, readers through the store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/file_system.h"

namespace tq::testing {

class PowerCutFileSystem final : public store::FileSystem {
 public:
  enum class CutMode { kDropUnsynced, kKeepHalfOfUnsynced, kTearLastWrite };

  PowerCutFileSystem() = default;
  // A copy holds the same files and folders (not shared) and no lock, armed
  // cut or dead state.
  PowerCutFileSystem(const PowerCutFileSystem& other) { copy_from(other); }
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // The cut happens just before the changing call with index `at` (counted
  // from the last reset_count()).
  void arm_cut(uint64_t at, CutMode mode) {
    std::lock_guard guard(mu_);
    cut_at_ = at;
    mode_ = mode;
  }
  void reset_count() {
    std::lock_guard guard(mu_);
    ops_ = 0;
  }
  uint64_t count() const {
    std::lock_guard guard(mu_);
    return ops_;
  }
  bool dead() const {
    std::lock_guard guard(mu_);
    return dead_;
  }
  // Brings the disk back as the cut left it; locks are gone with the process.
  void restart() {
    std::lock_guard guard(mu_);
    dead_ = false;
    cut_at_.reset();
    ++generation_;
    locked_.clear();
  }

  IoResult<std::shared_ptr<store::ReadableFile>> open_readable(const store::fs::path& path) override {
    std::lock_guard guard(mu_);
    if (dead_) return make_err(died());
    auto inode = find(path);
    if (!inode) return make_err(IoError::from_os(ENOENT, "opening " + path.string()));
    return std::shared_ptr<store::ReadableFile>(std::make_shared<File>(this, inode, path));
  }

  IoResult<std::unique_ptr<store::WritableFile>> open_writable(const store::fs::path& path,
                                                              store::OpenMode mode) override {
    std::lock_guard guard(mu_);
    std::shared_ptr<Inode> inode = find(path);
    const bool creates = !inode && mode != store::OpenMode::kExisting;
    const bool truncates = inode && mode == store::OpenMode::kCreateOrTruncate;
    if (creates || truncates) TQ_TRY(step());
    if (dead_) return make_err(died());
    if (inode && mode == store::OpenMode::kCreateNew)
      return make_err(IoError::from_os(EEXIST, "creating " + path.string()));
    if (!inode && mode == store::OpenMode::kExisting)
      return make_err(IoError::from_os(ENOENT, "opening " + path.string()));
    if (creates) {
      Folder* folder = folder_of(path);
      if (!folder) return make_err(IoError::from_os(ENOENT, "creating " + path.string()));
      inode = std::make_shared<Inode>();
      folder->now[name_of(path)] = inode;
    }
    if (truncates) inode->data.clear();
    return std::unique_ptr<store::WritableFile>(std::make_unique<File>(this, inode, path));
  }

  IoStatus create_dirs(const store::fs::path& dir) override {
    std::lock_guard guard(mu_);
    if (dead_) return make_err(died());
    for (store::fs::path p = key_of(dir); !p.empty(); p = p.parent_path()) {
      folders_.try_emplace(p.generic_string());
      if (p == p.parent_path()) break;
    }
    return {};
  }

  IoResult<std::vector<std::string>> list_dir(const store::fs::path& dir) override {
    std::lock_guard guard(mu_);
    if (dead_) return make_err(died());
    auto it = folders_.find(key_of(dir).generic_string());
    if (it == folders_.end()) return make_err(IoError::from_os(ENOENT, "listing " + dir.string()));
    std::vector<std::string> names;
    for (const auto& [name, inode] : it->second.now) names.push_back(name);
    for (const auto& [path, folder] : folders_)
      if (store::fs::path(path).parent_path() == key_of(dir) && store::fs::path(path) != key_of(dir))
        names.push_back(store::fs::path(path).filename().string());
    return names;
  }

  IoResult<store::FileInfo> stat(const store::fs::path& path) override {
    std::lock_guard guard(mu_);
    if (dead_) return make_err(died());
    store::FileInfo info;
    if (folders_.contains(key_of(path).generic_string())) {
      info.exists = true;
      info.is_directory = true;
    } else if (auto inode = find(path)) {
      info.exists = true;
      info.size = inode->data.size();
    }
    return info;
  }

  IoStatus remove_file(const store::fs::path& path) override {
    std::lock_guard guard(mu_);
    TQ_TRY(step());
    Folder* folder = folder_of(path);
    if (!folder || !folder->now.erase(name_of(path)))
      return make_err(IoError::from_os(ENOENT, "removing " + path.string()));
    return {};
  }

  IoStatus rename(const store::fs::path& from, const store::fs::path& to) override {
    std::lock_guard guard(mu_);
    TQ_TRY(step());
    Folder* source = folder_of(from);
    Folder* target = folder_of(to);
    auto inode = find(from);
    if (!source || !target || !inode) return make_err(IoError::from_os(ENOENT, "renaming " + from.string()));
    source->now.erase(name_of(from));
    target->now[name_of(to)] = inode;
    return {};
  }

  IoStatus sync_dir(const store::fs::path& dir) override {
    std::lock_guard guard(mu_);
    TQ_TRY(step());
    auto it = folders_.find(key_of(dir).generic_string());
    if (it == folders_.end()) return make_err(IoError::from_os(ENOENT, "flushing " + dir.string()));
    it->second.durable = it->second.now;
    return {};
  }

  IoResult<std::unique_ptr<store::FileLockHold>> try_lock(const store::fs::path& path, bool create) override {
    {
      std::lock_guard guard(mu_);
      if (dead_) return make_err(died());
      if (!find(path) && !create) return make_err(IoError::from_os(ENOENT, "locking " + path.string()));
    }
    if (create) {
      auto made = open_writable(path, store::OpenMode::kCreateOrKeep);
      if (!made.ok()) return make_err(std::move(made).error());
    }
    std::lock_guard guard(mu_);
    const std::string key = key_of(path).generic_string();
    if (!locked_.insert(key).second) return std::unique_ptr<store::FileLockHold>();
    return std::unique_ptr<store::FileLockHold>(std::make_unique<Hold>(this, key, generation_));
  }

  // Puts a file in place as a test's starting point: created or replaced,
  // flushed with its folder entry, not counted as an operation.
  void put_durable(const store::fs::path& path, std::string_view bytes) {
    std::lock_guard guard(mu_);
    Folder& folder = folders_[key_of(path).parent_path().generic_string()];
    auto inode = std::make_shared<Inode>();
    inode->data.assign(bytes.begin(), bytes.end());
    inode->durable = inode->data;
    folder.now[name_of(path)] = inode;
    folder.durable[name_of(path)] = inode;
  }

  // The names of a folder's files as a restart would find them.
  std::vector<std::string> file_names(const store::fs::path& dir) const {
    std::lock_guard guard(mu_);
    std::vector<std::string> names;
    auto it = folders_.find(key_of(dir).generic_string());
    if (it != folders_.end())
      for (const auto& [name, inode] : it->second.now) names.push_back(name);
    return names;
  }

  // The current bytes of a file, for tests that look at what reached it.
  std::optional<std::vector<uint8_t>> contents(const store::fs::path& path) const {
    std::lock_guard guard(mu_);
    auto inode = find(path);
    if (!inode) return std::nullopt;
    return inode->data;
  }

 private:
  struct Inode {
    std::vector<uint8_t> data;
    std::vector<uint8_t> durable;
  };
  struct Folder {
    std::map<std::string, std::shared_ptr<Inode>> now;
    std::map<std::string, std::shared_ptr<Inode>> durable;
  };
  struct LastWrite {
    std::weak_ptr<Inode> inode;
    uint64_t offset = 0;
    size_t length = 0;
  };

  class File final : public store::WritableFile {
   public:
    File(PowerCutFileSystem* owner, std::shared_ptr<Inode> inode, store::fs::path path)
        : owner_(owner), inode_(std::move(inode)), path_(std::move(path)) {}

    IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
      std::lock_guard guard(owner_->mu_);
      if (owner_->dead_) return make_err(died());
      const std::vector<uint8_t>& data = inode_->data;
      if (offset >= data.size()) return size_t{0};
      const size_t got = std::min<size_t>(n, data.size() - offset);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), got, out);
      return got;
    }
    IoResult<uint64_t> length() const override {
      std::lock_guard guard(owner_->mu_);
      if (owner_->dead_) return make_err(died());
      return static_cast<uint64_t>(inode_->data.size());
    }
    IoResult<size_t> write_at(uint64_t offset, const uint8_t* bytes, size_t n) override {
      std::lock_guard guard(owner_->mu_);
      TQ_TRY(owner_->step());
      std::vector<uint8_t>& data = inode_->data;
      if (data.size() < offset + n) data.resize(offset + n, 0);
      std::copy_n(bytes, n, data.begin() + static_cast<std::ptrdiff_t>(offset));
      owner_->last_write_ = LastWrite{inode_, offset, n};
      return n;
    }
    IoStatus sync() override {
      std::lock_guard guard(owner_->mu_);
      TQ_TRY(owner_->step());
      inode_->durable = inode_->data;
      return {};
    }
    IoStatus set_length(uint64_t length) override {
      std::lock_guard guard(owner_->mu_);
      TQ_TRY(owner_->step());
      inode_->data.resize(length, 0);
      return {};
    }

   private:
    PowerCutFileSystem* owner_;
    std::shared_ptr<Inode> inode_;
    store::fs::path path_;
  };

  class Hold final : public store::FileLockHold {
   public:
    Hold(PowerCutFileSystem* owner, std::string key, uint64_t generation)
        : owner_(owner), key_(std::move(key)), generation_(generation) {}
    ~Hold() override {
      std::lock_guard guard(owner_->mu_);
      if (owner_->generation_ == generation_) owner_->locked_.erase(key_);
    }

   private:
    PowerCutFileSystem* owner_;
    std::string key_;
    uint64_t generation_;
  };

  static IoError died() { return IoError::from_os(EIO, "the power was cut"); }

  static store::fs::path key_of(const store::fs::path& path) {
    std::string s = path.lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return store::fs::path(s);
  }
  static std::string name_of(const store::fs::path& path) { return key_of(path).filename().string(); }

  Folder* folder_of(const store::fs::path& path) {
    auto it = folders_.find(key_of(path).parent_path().generic_string());
    return it == folders_.end() ? nullptr : &it->second;
  }
  std::shared_ptr<Inode> find(const store::fs::path& path) const {
    auto it = folders_.find(key_of(path).parent_path().generic_string());
    if (it == folders_.end()) return nullptr;
    auto entry = it->second.now.find(name_of(path));
    return entry == it->second.now.end() ? nullptr : entry->second;
  }

  // One changing call: counted, or the cut when it is the armed one.
  IoStatus step() {
    if (dead_) return make_err(died());
    if (cut_at_ && ops_ == *cut_at_) {
      cut();
      dead_ = true;
      return make_err(died());
    }
    ++ops_;
    return {};
  }

  void cut() {
    std::set<Inode*> seen;
    auto settle = [&](const std::shared_ptr<Inode>& inode) {
      if (!seen.insert(inode.get()).second) return;
      std::vector<uint8_t> kept = inode->durable;
      switch (mode_) {
        case CutMode::kDropUnsynced:
          break;
        case CutMode::kKeepHalfOfUnsynced:
          if (inode->data.size() > kept.size()) {
            const size_t extra = (inode->data.size() - kept.size()) / 2;
            kept.assign(inode->data.begin(), inode->data.begin() + static_cast<std::ptrdiff_t>(kept.size() + extra));
          }
          break;
        case CutMode::kTearLastWrite: {
          kept = inode->data;
          auto last = last_write_.inode.lock();
          if (last.get() == inode.get() && last_write_.offset + last_write_.length == kept.size() &&
              kept.size() > inode->durable.size()) {
            const uint64_t torn_end =
                std::max<uint64_t>(inode->durable.size(), last_write_.offset + last_write_.length / 2);
            kept.resize(torn_end);
          }
          break;
        }
      }
      inode->data = kept;
      inode->durable = std::move(kept);
    };
    for (auto& [path, folder] : folders_) {
      if (mode_ == CutMode::kTearLastWrite)
        folder.durable = folder.now;
      else
        folder.now = folder.durable;
      for (auto& [name, inode] : folder.now) settle(inode);
    }
  }

  void copy_from(const PowerCutFileSystem& other) {
    std::lock_guard guard(other.mu_);
    std::map<const Inode*, std::shared_ptr<Inode>> copies;
    auto copy = [&](const std::shared_ptr<Inode>& inode) {
      auto& slot = copies[inode.get()];
      if (!slot) slot = std::make_shared<Inode>(*inode);
      return slot;
    };
    for (const auto& [path, folder] : other.folders_) {
      Folder& mine = folders_[path];
      for (const auto& [name, inode] : folder.now) mine.now[name] = copy(inode);
      for (const auto& [name, inode] : folder.durable) mine.durable[name] = copy(inode);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Folder> folders_;
  std::set<std::string> locked_;
  uint64_t generation_ = 0;
  uint64_t ops_ = 0;
  std::optional<uint64_t> cut_at_;
  CutMode mode_ = CutMode::kDropUnsynced;
  bool dead_ = false;
  LastWrite last_write_;
};

}  // namespace tq::testing
