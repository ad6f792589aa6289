// The account's project stream: an append-only log of entries, each signed
// by the computer that wrote it and chained to the one before by its hash,
// whose blobs (index entries and snapshot manifests) lie in storage. Reads
// check every entry's chain, recorded hash and signature against the
// roster; an append names the head it must follow, so a writer that lost a
// race learns it (head moved). Storage links must be https, or plain http
// to this computer. Touches the network only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/premium_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "studio/files_session.h"

namespace tq::studio {

struct ProjectEntry {
  uint64_t seq = 0;
  crypto::Digest32 prev_hash{};
  std::string kind;  // "ops" or "base"
  std::string project_id;
  std::string op;  // "manifest", "delete", "index"
  std::optional<std::string> manifest_id;
  std::string blob_sha256;
  uint64_t bytes = 0;
  uint64_t block_count = 0;
  uint64_t block_bytes = 0;
  std::string author;
  uint64_t roster_seq = 0;
  crypto::Bytes signature;
  crypto::Digest32 hash{};
  std::optional<std::string> url;
};

// None when a member is missing, of the wrong type or range, or a hash or
// signature does not decode to its length; other members are ignored.
std::optional<ProjectEntry> parse_project_entry(const nlohmann::ordered_json& row);
// The row form the service keeps (without the url).
nlohmann::ordered_json project_entry_json(const ProjectEntry& entry);

std::string project_entry_signing_text(const ProjectEntry& entry, std::string_view account_id);
crypto::Digest32 project_entry_hash(const ProjectEntry& entry, std::string_view account_id);

struct StreamHead {
  uint64_t seq = 0;
  crypto::Digest32 hash{};
};

// Every entry from the start, checked.
Result<std::vector<ProjectEntry>, account::PremiumError> fetch_project_entries(const FilesSession& session);

struct HeadFigures {
  StreamHead head;
  uint64_t entries_since_base = 0;
  uint64_t bytes_since_base = 0;
};
Result<HeadFigures, account::PremiumError> project_stream_head(const FilesSession& session);

struct NewEntry {
  std::string kind;
  std::string project_id;
  std::string op;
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

Result<AppendAnswer, account::PremiumError> post_project_entry(const FilesSession& session, const NewEntry& entry,
                                                               const crypto::Bytes& blob,
                                                               const std::optional<StreamHead>& after);

// Bytes at most `limit`; none when storage answers 404.
Result<std::optional<crypto::Bytes>, account::PremiumError> download_project_blob(std::string_view url,
                                                                                  uint64_t limit);
Status<account::PremiumError> upload_blob(std::string_view url, const nlohmann::ordered_json& headers,
                                          crypto::ByteView bytes);

}  // namespace tq::studio
