// The account's block service, where a project backup's content blocks
// live: listing a project's blocks, registering blocks before they are sent
// (the service answers which it holds already and where to send the rest),
// committing sent blocks to an upload batch, and asking for download links.
// Project segments travel percent-encoded. Touches the network only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "studio/files_session.h"

namespace tq::studio {

Result<std::set<std::string>, account::AccountError> list_remote_blocks(const FilesSession& session,
                                                                        std::string_view project);

struct StagedBlock {
  std::string name;
  crypto::Bytes bytes;
};
struct BlockRegistration {
  bool exists = false;
  std::string url;
  nlohmann::ordered_json headers;
};
// 1 to 100 blocks; one answer per block in the same order.
Result<std::vector<BlockRegistration>, account::AccountError> register_blocks(const FilesSession& session,
                                                                              const std::vector<StagedBlock>& blocks);

struct CommitAnswer {
  std::vector<std::string> missing;
  uint64_t bytes = 0;
};
Result<CommitAnswer, account::AccountError> commit_blocks(const FilesSession& session, std::string_view project,
                                                          std::string_view batch_id,
                                                          const std::vector<std::string>& names);

Result<std::map<std::string, std::string>, account::AccountError> request_block_links(
    const FilesSession& session, const std::vector<std::string>& names);

// The register request's items: {"sha256": name, "bytes": size,
// "content_sha256": SHA-256 of the sealed bytes}.
nlohmann::ordered_json block_registration_items(const std::vector<StagedBlock>& blocks);
// The text items of a commit answer's "missing" list.
std::vector<std::string> missing_block_names(const nlohmann::ordered_json& list);

}  // namespace tq::studio
