/*
 * Answers reads, listings and deletions of project backups by replaying the account's project
 * stream. Fetched entries pass through replay_project_entries into one state per project, and
 * refresh_project_states notes that result together with the stream's head. get works from the
 * noted states where it can, while list and remove fetch the stream again first. append_project_op
 * posts against the noted head and drops the noted states, so the next read replays the stream.
 * Blocks bypass the states: they are fetched by name through download links kept in the notes.
 */
#include "studio/account_backup_store.h"

#include <algorithm>

#include "base/random.h"
#include "crypto/sha256.h"

namespace tq::studio {
namespace {

constexpr std::string_view kStoreIndexPrefix = "studio/_index/";
constexpr std::string_view kStoreStudioPrefix = "studio/";
constexpr uint64_t kMaxBlockGet = 16777216;
constexpr size_t kLinkCacheBound = 4000;

// Pads the number to twelve digits so that names sort in snapshot order: 7 becomes
// 000000000007.manifest. The largest uint64_t has twenty digits, which still fits the 24
// characters.
std::string snapshot_key(const std::string& project, uint64_t n) {
  char number[24];
  std::snprintf(number, sizeof number, "%012llu", static_cast<unsigned long long>(n));
  return "studio/" + project + "/snapshots/" + number + ".manifest";
}

// A project's keyed name (`project_keyed_name`): 32 lowercase hex digits.
bool is_studio_project_name(std::string_view name) {
  return name.size() == 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when either text begins with the other, so a listing prefix may stop partway through the
// word or run past it: "snap" and "snapshots/0000" both reach "snapshots/", "blocks/" does not.
// The test is coarse; list filters the full keys afterwards.
bool begins_or_prefix_of(std::string_view rest, std::string_view word) {
  return rest.empty() || word.starts_with(rest) || rest.starts_with(word);
}

}  // namespace

// Order matters, since an entry acts on what earlier ones left: an index replaces the last one, a
// manifest goes to the end, a delete empties the project. Manifest, manifest, index, delete,
// manifest therefore leaves one manifest and no index, and snapshot numbers start again at 1.
ProjectStates replay_project_entries(const std::vector<ProjectEntry>& entries) {
  ProjectStates states;
  for (const ProjectEntry& fetched : entries) {
    const sync_client::ProjectEntry& entry = fetched.entry;
    // The stream also carries other programs' projects (the synced keys):
    // only the studio's keyed names are its projects.
    if (entry.kind != "ops" || !is_studio_project_name(entry.project_id)) continue;
    if (entry.op == "index") {
      states[entry.project_id].index = fetched;
    } else if (entry.op == "delete") {
      StreamProjectState& state = states[entry.project_id];
      state.manifests.clear();
      state.index.reset();
    } else if (entry.op == "manifest") {
      states[entry.project_id].manifests.push_back(fetched);
    }
  }
  // A project left with nothing is taken out, so that remove can read absence from the map as
  // already deleted.
  for (auto it = states.begin(); it != states.end();) {
    it = it->second.manifests.empty() && !it->second.index ? states.erase(it) : std::next(it);
  }
  return states;
}

Result<std::unique_ptr<AccountBackupStore>, std::string> AccountBackupStore::open(
    const std::filesystem::path& account_folder) {
  auto account = account::Account::open(account_folder);
  if (!account.ok()) return make_err(account.error().display());
  auto session = open_files_session(std::move(account).value());
  if (!session.ok()) return make_err(session.error().display());
  return std::make_unique<AccountBackupStore>(std::move(session).value());
}

Result<ProjectStates, std::string> AccountBackupStore::refresh_project_states() const {
  auto entries = fetch_project_entries(session_);
  if (!entries.ok()) return make_err(entries.error().display());
  StreamHead head;
  // The head is the last entry of the whole stream, including entries the replay skips, because
  // new entries are posted against that position. An empty stream leaves it unset.
  if (!entries->empty()) head = StreamHead{entries->back().entry.seq, entries->back().hash};
  ProjectStates states = replay_project_entries(*entries);
  std::lock_guard lock(mutex_);
  notes_.states = states;
  notes_.head = head;
  return states;
}

Result<ProjectStates, std::string> AccountBackupStore::cached_project_states() const {
  {
    // The lock has to end with this block: refresh_project_states takes the same mutex, which is
    // not recursive.
    std::lock_guard lock(mutex_);
    if (notes_.states) return *notes_.states;
  }
  return refresh_project_states();
}

Result<AccountBackupStore::AppendResult, std::string> AccountBackupStore::append_project_op(
    const std::string& project, const std::string& op, const std::optional<std::string>& manifest_id,
    uint64_t block_count, uint64_t block_bytes, const crypto::Bytes& blob) const {
  std::optional<StreamHead> head;
  {
    std::lock_guard lock(mutex_);
    head = notes_.head;
  }
  auto answer =
      post_project_entry(session_, NewEntry{"ops", project, op, manifest_id, block_count, block_bytes}, blob, head);
  if (!answer.ok()) return make_err(answer.error().display());
  std::lock_guard lock(mutex_);
  // Any answer drops the states, so the next cached read replays the stream. A request that failed
  // outright has returned above and leaves the notes as they were.
  notes_.states.reset();
  if (const auto* appended = std::get_if<Appended>(&*answer)) {
    notes_.head = appended->head;
    return AppendResult::kAppended;
  }
  // The old head is not offered again; the retry loops refresh at the start of each attempt and so
  // note a new one.
  notes_.head.reset();
  return std::holds_alternative<HeadMoved>(*answer) ? AppendResult::kHeadMoved : AppendResult::kBlocksMissing;
}

Result<std::vector<std::string>, std::string> AccountBackupStore::list(std::string_view prefix) const {
  auto states = refresh_project_states();
  if (!states.ok()) return make_err(std::move(states).error());
  std::vector<std::string> keys;
  if (prefix.size() > kStoreIndexPrefix.size() - 1 && prefix.starts_with(kStoreIndexPrefix)) {
    // This case comes first because an index prefix also has a slash after "studio/" and would
    // otherwise be read as a project called _index.
    for (const auto& [project, state] : *states) {
      if (state.index) keys.push_back(std::string(kStoreIndexPrefix) + project);
    }
  } else if (prefix.starts_with(kStoreStudioPrefix) &&
             prefix.find('/', kStoreStudioPrefix.size()) != std::string_view::npos) {
    // For "studio/p/snap" the slash is at 8, the project is "p" and the rest is "snap". A prefix
    // without this second slash lists nothing.
    const size_t slash = prefix.find('/', kStoreStudioPrefix.size());
    const std::string project(prefix.substr(kStoreStudioPrefix.size(), slash - kStoreStudioPrefix.size()));
    const std::string_view rest = prefix.substr(slash + 1);
    const auto it = states->find(project);
    if (it != states->end()) {
      if (begins_or_prefix_of(rest, "snapshots/")) {
        for (uint64_t n = 1; n <= it->second.manifests.size(); ++n) keys.push_back(snapshot_key(project, n));
      }
      if (begins_or_prefix_of(rest, "blocks/")) {
        auto blocks = list_remote_blocks(session_, project);
        if (!blocks.ok()) return make_err(blocks.error().display());
        for (const std::string& name : *blocks) keys.push_back("studio/" + project + "/blocks/" + name);
      }
    }
  }
  std::vector<std::string> out;
  for (std::string& key : keys) {
    // Narrows the coarse choice above: a prefix ending in snapshots/00000000001 keeps snapshots 10
    // to 19.
    if (key.starts_with(prefix)) out.push_back(std::move(key));
  }
  return out;
}

Result<std::optional<crypto::Bytes>, std::string> AccountBackupStore::fetch_entry_blob(const ProjectEntry& entry,
                                                                                       uint64_t limit) const {
  if (!entry.url) return std::optional<crypto::Bytes>();
  auto bytes = download_project_blob(*entry.url, limit);
  if (!bytes.ok()) return make_err(bytes.error().display());
  if (!bytes->has_value()) return std::optional<crypto::Bytes>();
  // The blob must match both the size and the hash its entry records; a mismatch is an error,
  // unlike a blob that is absent, which gives an empty result.
  if ((*bytes)->size() != static_cast<uint64_t>(entry.entry.bytes) ||
      crypto::sha256_hex(**bytes) != entry.entry.blob_sha256) {
    return make_err(std::string("A saved item did not match what its entry says, so it was not used."));
  }
  return bytes.value();
}

Result<std::optional<crypto::Bytes>, std::string> AccountBackupStore::get_block(const std::string& name,
                                                                                uint64_t limit) const {
  std::optional<std::string> cached;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = notes_.links.find(name); it != notes_.links.end()) cached = it->second;
  }
  // A noted link may have stopped working, so a failed download drops it and goes on to ask for a
  // new one. A download that succeeds but finds nothing is returned as it is.
  if (cached) {
    auto bytes = download_project_blob(*cached, limit);
    if (bytes.ok()) return bytes.value();
    std::lock_guard lock(mutex_);
    notes_.links.erase(name);
  }
  auto links = request_block_links(session_, {name});
  if (!links.ok()) return make_err(links.error().display());
  const auto it = links->find(name);
  if (it == links->end()) return std::optional<crypto::Bytes>();
  auto bytes = download_project_blob(it->second, limit);
  if (!bytes.ok()) return make_err(bytes.error().display());
  {
    std::lock_guard lock(mutex_);
    // At the bound the whole cache is emptied rather than trimmed; a dropped link costs one more
    // request.
    if (notes_.links.size() >= kLinkCacheBound) notes_.links.clear();
    notes_.links[name] = it->second;
  }
  return bytes.value();
}

Result<std::optional<crypto::Bytes>, std::string> AccountBackupStore::get(std::string_view key, uint64_t limit) const {
  const auto parsed = parse_backup_object_name(key);
  if (!parsed) return std::optional<crypto::Bytes>();
  if (parsed->kind == BackupObjectName::Kind::kBlock) return get_block(parsed->block, std::min(limit, kMaxBlockGet));
  auto states = cached_project_states();
  if (!states.ok()) return make_err(std::move(states).error());
  const auto it = states->find(parsed->project);
  if (it == states->end()) return std::optional<crypto::Bytes>();
  if (parsed->kind == BackupObjectName::Kind::kIndex) {
    if (!it->second.index) return std::optional<crypto::Bytes>();
    return fetch_entry_blob(*it->second.index, limit);
  }
  // Snapshot numbers start at 1, so 0 must be refused before the subtraction below. With three
  // manifests, 3 reads element 2 and 4 gives an empty result.
  if (parsed->snapshot == 0 || parsed->snapshot > it->second.manifests.size()) return std::optional<crypto::Bytes>();
  return fetch_entry_blob(it->second.manifests[parsed->snapshot - 1], limit);
}

void AccountBackupStore::prefetch(const std::vector<std::string>& keys) const {
  std::set<std::string> names;
  for (const std::string& key : keys) {
    const auto parsed = parse_backup_object_name(key);
    if (parsed && parsed->kind == BackupObjectName::Kind::kBlock) names.insert(parsed->block);
  }
  // A single block gains nothing here, since get_block asks for its link itself. For the same
  // reason a failed request is simply ignored.
  if (names.size() < 2) return;
  auto links = request_block_links(session_, std::vector<std::string>(names.begin(), names.end()));
  if (!links.ok()) return;
  std::lock_guard lock(mutex_);
  if (notes_.links.size() + links->size() > kLinkCacheBound) notes_.links.clear();
  for (auto& [name, link] : *links) notes_.links[name] = link;
}

// Deletes whole projects: one key is enough to remove everything its project holds, and keys that
// do not parse are passed over. Projects are handled one after another, so an error leaves the
// earlier ones deleted.
Status<std::string> AccountBackupStore::remove(const std::vector<std::string>& keys) const {
  std::set<std::string> projects;
  for (const std::string& key : keys) {
    if (const auto parsed = parse_backup_object_name(key)) projects.insert(parsed->project);
  }
  for (const std::string& project : projects) {
    bool done = false;
    for (int attempt = 0; attempt < 6 && !done; ++attempt) {
      auto states = refresh_project_states();
      if (!states.ok()) return make_err(std::move(states).error());
      // Already gone counts as done. Its upload batch goes too, so blocks still staged for it are
      // not sent later.
      if (!states->contains(project)) {
        std::lock_guard lock(mutex_);
        notes_.batches.erase(project);
        done = true;
        break;
      }
      // A delete entry has no content of its own, so random bytes serve as its blob; the replay
      // never looks at them.
      crypto::Bytes blob(64);
      base::fill_random(blob.data(), blob.size());
      auto appended = append_project_op(project, "delete", std::nullopt, 0, 0, blob);
      if (!appended.ok()) return make_err(std::move(appended).error());
      if (*appended == AppendResult::kAppended) {
        std::lock_guard lock(mutex_);
        notes_.batches.erase(project);
        done = true;
      }
    }
    if (!done) return make_err(std::string(kOthersSaving));
  }
  return {};
}

}  // namespace tq::studio
