// The write side of AccountBackupStore: index entries and manifests as
// stream entries tried against the stream's new head when another writer
// won, content blocks staged and sent in groups of up to 100 (or 24 MiB)
// and committed to the project's upload batch, and the base entry appended
// now and then so readers of the stream can start late.
#include <algorithm>

#include "base/random.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "studio/account_backup_store.h"

namespace tq::studio {
namespace {

// Serves both as the count that triggers sending and as the largest group registered in one
// request.
constexpr size_t kStagedBlocksToSend = 100;
constexpr uint64_t kStagedBytesToSend = 25165824;
constexpr size_t kUploadedToCommit = 100;
constexpr int kWriteAttempts = 6;
// Once a first check has been made, the manifests before the fifth skip the request for the
// stream's figures.
constexpr uint32_t kManifestsBetweenBaseChecks = 5;
constexpr uint64_t kBaseDueEntries = 200;
constexpr uint64_t kBaseDueBytes = 4194304;

// Looks in all the places a block can be noted. While flush_staged_blocks is sending, the blocks
// it took are in none of them until recorded, so the same name can be staged again meanwhile.
bool has_name(const UploadBatch& batch, const std::string& name) {
  if (batch.committed.contains(name)) return true;
  if (std::find(batch.uploaded.begin(), batch.uploaded.end(), name) != batch.uploaded.end()) return true;
  return std::any_of(batch.staged.begin(), batch.staged.end(), [&](const StagedBlock& b) { return b.name == name; });
}

}  // namespace

std::string AccountBackupStore::batch_id_for(const std::string& project) const {
  std::lock_guard lock(mutex_);
  UploadBatch& batch = notes_.batches[project];
  // The id is drawn once, as 32 hex digits, and stays until the batch is erased. An empty id also
  // covers a batch that another method created just by indexing the map.
  if (batch.id.empty()) {
    uint8_t random[16];
    base::fill_random(random, sizeof random);
    batch.id = crypto::to_hex(crypto::ByteView(random, sizeof random));
  }
  return batch.id;
}

// Takes the staged blocks out under the lock, sends them without it, and notes them one by one as
// uploaded. Uploaded blocks still need commit_batch_blocks before a manifest can count on them.
Status<std::string> AccountBackupStore::flush_staged_blocks(const std::string& project) const {
  std::vector<StagedBlock> taken;
  {
    std::lock_guard lock(mutex_);
    if (auto it = notes_.batches.find(project); it != notes_.batches.end()) {
      taken = std::move(it->second.staged);
      it->second.staged.clear();
      it->second.staged_bytes = 0;
    }
  }
  size_t recorded = 0;
  std::optional<std::string> failure;
  // With 250 blocks staged, the groups are 100, 100 and 50.
  for (size_t at = 0; at < taken.size() && !failure; at += kStagedBlocksToSend) {
    const size_t end = std::min(taken.size(), at + kStagedBlocksToSend);
    // The group is a copy, so taken still holds the bytes if they have to be given back after a
    // failure.
    const std::vector<StagedBlock> group(taken.begin() + static_cast<std::ptrdiff_t>(at),
                                         taken.begin() + static_cast<std::ptrdiff_t>(end));
    auto answers = register_blocks(session_, group);
    if (!answers.ok()) {
      failure = answers.error().display();
      break;
    }
    for (size_t i = 0; i < group.size(); ++i) {
      // Answers are matched to blocks by position, not by name.
      const BlockRegistration& answer = (*answers)[i];
      // A block the service already has is not sent again, but it is still noted below.
      if (!answer.exists) {
        if (auto sent = upload_blob(answer.url, answer.headers, group[i].bytes); !sent.ok()) {
          failure = sent.error().display();
          break;
        }
      }
      // Held to the end of this pass, so it is released before the next upload starts.
      std::lock_guard lock(mutex_);
      UploadBatch& batch = notes_.batches[project];
      // The name may have been staged twice while an earlier flush was in flight, so it is noted
      // here just once.
      if (!batch.committed.contains(group[i].name) &&
          std::find(batch.uploaded.begin(), batch.uploaded.end(), group[i].name) == batch.uploaded.end()) {
        batch.uploaded.push_back(group[i].name);
      }
      // Sending stops at the first failure, so this counts an unbroken run from the front of
      // taken. If the 21st block of the second group fails, recorded is 120 and blocks 120 onward
      // go back.
      ++recorded;
    }
  }
  if (!failure) return {};
  // What was not sent goes back in front of anything staged meanwhile.
  std::lock_guard lock(mutex_);
  UploadBatch& batch = notes_.batches[project];
  std::vector<StagedBlock> rest(std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(recorded)),
                                std::make_move_iterator(taken.end()));
  // Adds just the returned blocks; those staged meanwhile were counted when put_block added them.
  for (const StagedBlock& block : rest) batch.staged_bytes += block.bytes.size();
  rest.insert(rest.end(), std::make_move_iterator(batch.staged.begin()), std::make_move_iterator(batch.staged.end()));
  batch.staged = std::move(rest);
  return make_err(std::move(*failure));
}

// Commits the names this batch has not committed yet and moves them from uploaded to committed.
// Repeating a call after a success therefore sends no request, which lets the manifest loop call
// it on each attempt.
Status<std::string> AccountBackupStore::commit_batch_blocks(const std::string& project, const std::string& id,
                                                            const std::vector<std::string>& names) const {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    const auto it = notes_.batches.find(project);
    for (const std::string& name : names) {
      if (it == notes_.batches.end() || !it->second.committed.contains(name)) kept.push_back(name);
    }
  }
  if (kept.empty()) return {};
  auto answer = commit_blocks(session_, project, id, kept);
  if (!answer.ok()) return make_err(answer.error().display());
  std::lock_guard lock(mutex_);
  // Missing blocks end the whole batch, so the next put starts over with a new id and stages its
  // blocks again.
  if (!answer->missing.empty()) {
    notes_.batches.erase(project);
    return make_err(std::string(kPartDidNotArrive));
  }
  UploadBatch& batch = notes_.batches[project];
  // Adds up over several commits; the total becomes the byte count of the manifest entry.
  batch.committed_bytes += answer->bytes;
  for (const std::string& name : kept) {
    batch.committed.insert(name);
    batch.uploaded.erase(std::remove(batch.uploaded.begin(), batch.uploaded.end(), name), batch.uploaded.end());
  }
  return {};
}

Result<bool, std::string> AccountBackupStore::put_index(const std::string& project, const crypto::Bytes& bytes) const {
  const std::string sha = crypto::sha256_hex(bytes);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto states = refresh_project_states();
    if (!states.ok()) return make_err(std::move(states).error());
    // An index with the same hash is already the current one, so no entry is added. This is
    // checked again on each attempt, since another writer may have saved the same content.
    if (const auto it = states->find(project);
        it != states->end() && it->second.index && it->second.index->entry.blob_sha256 == sha) {
      return true;
    }
    auto appended = append_project_op(project, "index", std::nullopt, 0, 0, bytes);
    if (!appended.ok()) return make_err(std::move(appended).error());
    if (*appended == AppendResult::kAppended) return true;
  }
  return make_err(std::string(kOthersSaving));
}

// True means the block was accepted, not that it has been stored: it may stay staged until a limit
// is reached or a manifest flushes it. An error from sending earlier blocks can surface here too.
Result<bool, std::string> AccountBackupStore::put_block(const std::string& project, const std::string& name,
                                                        const crypto::Bytes& bytes) const {
  const std::string id = batch_id_for(project);
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    UploadBatch& batch = notes_.batches[project];
    if (!has_name(batch, name)) {
      batch.staged_bytes += bytes.size();
      batch.staged.push_back(StagedBlock{name, bytes});
    }
    // Worked out even when the name was already known, so blocks returned by a failed flush are
    // tried again. Blocks of 1 MiB reach the byte limit at 24, well before the count of 100.
    send = batch.staged.size() >= kStagedBlocksToSend || batch.staged_bytes >= kStagedBytesToSend;
  }
  if (send) {
    if (auto flushed = flush_staged_blocks(project); !flushed.ok()) return make_err(flushed.error());
  }
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    // Full lots are committed along the way. Fewer than 100 stay in uploaded until the manifest
    // names them.
    if (auto it = notes_.batches.find(project); it != notes_.batches.end() &&
                                                 it->second.uploaded.size() >= kUploadedToCommit) {
      taken = std::move(it->second.uploaded);
      it->second.uploaded.clear();
    }
  }
  if (!taken.empty()) {
    if (auto committed = commit_batch_blocks(project, id, taken); !committed.ok()) return make_err(committed.error());
  }
  return true;
}

// Appends the manifest as exactly the next snapshot. Blocks are sent and committed first, because
// the manifest entry refers to their batch by its id.
Result<bool, std::string> AccountBackupStore::store_snapshot_manifest(const std::string& project, uint64_t number,
                                                                      const crypto::Bytes& bytes,
                                                                      const std::vector<std::string>& block_names) const {
  std::vector<std::string> names = block_names;
  std::sort(names.begin(), names.end());
  // Duplicates go, so the entry's block count is of distinct names: a, b, a counts as 2.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto states = refresh_project_states();
    if (!states.ok()) return make_err(std::move(states).error());
    const auto it = states->find(project);
    const uint64_t next = it == states->end() ? 1 : it->second.manifests.size() + 1;
    // With four manifests in the stream, 5 is the one number accepted. The check runs on each
    // attempt, as another writer may have taken the number. A refusal is false, not an error, and
    // drops the batch.
    if (number != next) {
      std::lock_guard lock(mutex_);
      notes_.batches.erase(project);
      return false;
    }
    const std::string id = batch_id_for(project);
    if (auto flushed = flush_staged_blocks(project); !flushed.ok()) return make_err(flushed.error());
    if (auto committed = commit_batch_blocks(project, id, names); !committed.ok()) return make_err(committed.error());
    uint64_t committed_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (const auto batch = notes_.batches.find(project); batch != notes_.batches.end()) {
        committed_bytes = batch->second.committed_bytes;
      }
    }
    auto appended = append_project_op(project, "manifest", id, names.size(), committed_bytes, bytes);
    if (!appended.ok()) return make_err(std::move(appended).error());
    // The batch is kept, so the next attempt finds its blocks already committed and has just the
    // entry to post again.
    if (*appended == AppendResult::kHeadMoved) continue;
    {
      std::lock_guard lock(mutex_);
      // Ends the batch for both remaining outcomes: the manifest closed it, or blocks are missing
      // and a new batch must start.
      notes_.batches.erase(project);
    }
    if (*appended == AppendResult::kBlocksMissing) return make_err(std::string(kPartDidNotArrive));
    // The manifest is in the stream by now, so nothing that goes wrong in the check changes the
    // result.
    run_base_check();
    return true;
  }
  return make_err(std::string(kOthersSaving));
}

void AccountBackupStore::request_base_check() const {
  std::lock_guard lock(mutex_);
  // Puts the counter at its threshold, so the next run_base_check goes ahead instead of waiting
  // for five more manifests.
  notes_.manifests_since_base_check = kManifestsBetweenBaseChecks;
}

void AccountBackupStore::run_base_check() const {
  {
    std::lock_guard lock(mutex_);
    ++notes_.manifests_since_base_check;
    // The first call of an instance goes through; after that the counter runs 1, 2, 3, 4 and
    // returns, and the fifth goes through.
    if (notes_.manifests_since_base_check < kManifestsBetweenBaseChecks && notes_.base_checked_once) return;
    notes_.base_checked_once = true;
    // Reset before the request, so a manifest finishing meanwhile does not start a second check.
    notes_.manifests_since_base_check = 0;
  }
  auto figures = project_stream_head(session_);
  if (!figures.ok()) {
    request_base_check();
    return;
  }
  // Either figure is enough: 200 entries, or 4 MiB in fewer entries.
  if (figures->entries_since_base < kBaseDueEntries && figures->bytes_since_base < kBaseDueBytes) return;
  std::optional<StreamHead> head;
  {
    std::lock_guard lock(mutex_);
    head = notes_.head;
  }
  crypto::Bytes blob(64);
  base::fill_random(blob.data(), blob.size());
  auto answer = post_project_entry(session_, NewEntry{"base", "", "", std::nullopt, 0, 0}, blob, head);
  // No retry here, even when the head has merely moved; the next manifest tries again.
  if (!answer.ok() || !std::holds_alternative<Appended>(*answer)) {
    request_base_check();
    return;
  }
  std::lock_guard lock(mutex_);
  notes_.states.reset();
  notes_.head = std::get<Appended>(*answer).head;
}

Result<bool, std::string> AccountBackupStore::put(std::string_view key, const crypto::Bytes& bytes) const {
  const auto parsed = parse_backup_object_name(key);
  if (!parsed) return make_err(std::string("Something went wrong with this backup. Try again."));
  switch (parsed->kind) {
    case BackupObjectName::Kind::kIndex:
      return put_index(parsed->project, bytes);
    case BackupObjectName::Kind::kBlock:
      return put_block(parsed->project, parsed->block, bytes);
    case BackupObjectName::Kind::kSnapshot:
      // Without block names nothing is committed and the entry counts 0 blocks, though staged
      // blocks are still sent.
      return store_snapshot_manifest(parsed->project, parsed->snapshot, bytes, {});
  }
  return make_err(std::string("Something went wrong with this backup. Try again."));
}

Result<bool, std::string> AccountBackupStore::put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                                           const std::vector<std::string>& block_names) const {
  const auto parsed = parse_backup_object_name(key);
  if (parsed && parsed->kind == BackupObjectName::Kind::kSnapshot) {
    return store_snapshot_manifest(parsed->project, parsed->snapshot, bytes, block_names);
  }
  // Other kinds of key go the usual way and their block names are not used; a key that does not
  // parse gets put's error.
  return put(key, bytes);
}

}  // namespace tq::studio
