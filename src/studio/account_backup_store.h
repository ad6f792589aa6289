// The one BackupStore: project backups kept in the user's account. Index
// entries and manifests are the blobs of entries in the account's signed
// project stream; content blocks live in its block service, staged in
// memory, sent in groups and committed to an upload batch that the manifest
// entry closes. Object names are worked out from the stream and the block
// listings; nothing is kept in a file. The working notes (the stream's last
// replay and head, the upload batches, the link cache) live as long as the
// instance, behind one lock that is never held while a request is in
// flight; blocks put but not yet sent are dropped with the instance.
// Touches the network only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "studio/backup_store.h"
#include "studio/block_service.h"
#include "studio/files_session.h"
#include "studio/project_stream.h"

namespace tq::studio {

inline constexpr std::string_view kOthersSaving =
    "Other computers are saving at the same moment. Try again in a moment.";
inline constexpr std::string_view kPartDidNotArrive =
    "Part of this backup did not arrive, so it was not finished. It will be tried again.";

struct StreamProjectState {
  std::vector<ProjectEntry> manifests;  // snapshot n is the n-th
  std::optional<ProjectEntry> index;
};
using ProjectStates = std::map<std::string, StreamProjectState>;

// The stream's entries replayed into the projects' manifests and indexes.
ProjectStates replay_project_entries(const std::vector<ProjectEntry>& entries);

struct UploadBatch {
  std::string id;
  std::vector<std::string> uploaded;
  std::vector<StagedBlock> staged;
  std::set<std::string> committed;
  uint64_t committed_bytes = 0;
  uint64_t staged_bytes = 0;
};

class AccountBackupStore final : public BackupStore {
 public:
  // Opens the account folder and its files session; failures are display
  // texts.
  static Result<std::unique_ptr<AccountBackupStore>, std::string> open(const std::filesystem::path& account_folder);
  explicit AccountBackupStore(FilesSession session) : session_(std::move(session)) {}

  const FilesSession& session() const { return session_; }

  Result<std::vector<std::string>, std::string> list(std::string_view prefix) const override;
  Result<std::optional<crypto::Bytes>, std::string> get(std::string_view key, uint64_t limit) const override;
  Result<bool, std::string> put(std::string_view key, const crypto::Bytes& bytes) const override;
  Status<std::string> remove(const std::vector<std::string>& keys) const override;
  void prefetch(const std::vector<std::string>& keys) const override;
  Result<bool, std::string> put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                         const std::vector<std::string>& block_names) const override;

 private:
  struct Notes {
    std::optional<ProjectStates> states;
    std::optional<StreamHead> head;
    std::map<std::string, UploadBatch> batches;
    std::map<std::string, std::string> links;
    uint32_t manifests_since_base_check = 0;
    bool base_checked_once = false;
  };
  enum class AppendResult { kAppended, kHeadMoved, kBlocksMissing };

  Result<ProjectStates, std::string> refresh_project_states() const;
  Result<ProjectStates, std::string> cached_project_states() const;
  Result<AppendResult, std::string> append_project_op(const std::string& project, const std::string& op,
                                                      const std::optional<std::string>& manifest_id,
                                                      uint64_t block_count, uint64_t block_bytes,
                                                      const crypto::Bytes& blob) const;
  Result<std::optional<crypto::Bytes>, std::string> fetch_entry_blob(const ProjectEntry& entry,
                                                                     uint64_t limit) const;
  Result<std::optional<crypto::Bytes>, std::string> get_block(const std::string& name, uint64_t limit) const;

  std::string batch_id_for(const std::string& project) const;
  Status<std::string> flush_staged_blocks(const std::string& project) const;
  Status<std::string> commit_batch_blocks(const std::string& project, const std::string& id,
                                          const std::vector<std::string>& names) const;
  Result<bool, std::string> put_index(const std::string& project, const crypto::Bytes& bytes) const;
  Result<bool, std::string> put_block(const std::string& project, const std::string& name,
                                      const crypto::Bytes& bytes) const;
  Result<bool, std::string> store_snapshot_manifest(const std::string& project, uint64_t number,
                                                    const crypto::Bytes& bytes,
                                                    const std::vector<std::string>& names) const;
  void run_base_check() const;
  void request_base_check() const;

  FilesSession session_;
  mutable std::mutex mutex_;
  mutable Notes notes_;
};

}  // namespace tq::studio
