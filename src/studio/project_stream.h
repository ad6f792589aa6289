// The studio's view of the account's project stream: the sync client's
// files stream (one entry form, signed text and set of checks for every
// program that writes it), reached with the files session's identity and
// its answers put in the studio's terms (a lost race is HeadMoved, a
// manifest whose batch lacks blocks is BlocksMissing). Touches the network
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "studio/files_session.h"
#include "sync_frames/files_stream.h"

namespace tq::studio {

// An entry read and verified, with its hash and storage link.
using ProjectEntry = sync_client::FetchedProjectEntry;
using StreamHead = sync_client::StreamPosition;

// Every entry from the start, checked.
Result<std::vector<ProjectEntry>, account::AccountError> fetch_project_entries(const FilesSession& session);

struct HeadFigures {
  StreamHead head;
  uint64_t entries_since_base = 0;
  uint64_t bytes_since_base = 0;
  uint64_t block_bytes_used = 0;   // the account's storage in use
  uint64_t block_quota_bytes = 0;  // and its ceiling
};
Result<HeadFigures, account::AccountError> project_stream_head(const FilesSession& session);

struct NewEntry {
  std::string kind;  // "ops" or "base"
  std::string project_id;
  std::string op;  // "manifest", "delete", "index"
  std::optional<std::string> manifest_id;
  uint64_t block_count = 0;
  uint64_t block_bytes = 0;
};
struct Appended {
  StreamHead head;
};
struct HeadMoved {};
struct BlocksMissing {};
using AppendAnswer = std::variant<Appended, HeadMoved, BlocksMissing>;

// Stores the blob and appends the entry after `after` (the head when none).
Result<AppendAnswer, account::AccountError> post_project_entry(const FilesSession& session, const NewEntry& entry,
                                                               const crypto::Bytes& blob,
                                                               const std::optional<StreamHead>& after);

// The sync client's storage transfers: bytes at most `limit`, none when
// storage answers 404; a PUT with the service's headers.
using sync_client::download_project_blob;
using sync_client::upload_blob;

}  // namespace tq::studio
