/*
 * Sends the signed requests about a project's content blocks and turns the JSON answers into typed
 * results. Listing follows the service's page cursor until none is given. Registering takes one
 * batch and refuses a larger one, while committing and asking for links cut their names into
 * groups of 100 and send one request per group. A failed request ends the call with its error, and
 * whatever earlier pages or groups gathered is not returned. No state is kept between calls.
 */
#include "studio/block_service.h"

#include <algorithm>

#include "account/ids.h"
#include "account/paged_walk.h"
#include "account/service_call.h"
#include "crypto/sha256.h"

namespace tq::studio {
namespace {

using account::AccountError;
using Json = nlohmann::ordered_json;

// Used both as the size of a group when names are split and as the upper limit of register_blocks,
// whose error text spells out the same 100.
constexpr size_t kBlocksPerRequest = 100;

// A project's block list is at most this many pages (of 100 names each).
constexpr size_t kBlockListPageLimit = 10000;

AccountError unreadable() { return AccountError::message("The server's answer about blocks is unreadable."); }

AccountError endless_list() {
  return AccountError::message("The server's list of blocks does not end (it repeated a page).");
}

}  // namespace

// "sha256" carries the block's name, which is not the digest of the bytes sent; that one goes in
// "content_sha256". register_blocks later finds each answer by the same name, so the name must go
// out unchanged.
Json block_registration_items(const std::vector<StagedBlock>& blocks) {
  Json items = Json::array();
  for (const StagedBlock& block : blocks) {
    items.push_back(Json{{"sha256", block.name},
                         {"bytes", block.bytes.size()},
                         {"content_sha256", crypto::sha256_hex(block.bytes)}});
  }
  return items;
}

// Lenient on purpose of its callers' flow: a value that is not an array gives an empty list, and
// items that are not text are passed over instead of failing the commit.
std::vector<std::string> missing_block_names(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Names are gathered in a set, so one that turns up on two pages is kept once. The first request
// has no "after" part; later ones carry the cursor from the page before.
Result<std::set<std::string>, AccountError> list_remote_blocks(const FilesSession& session, std::string_view project) {
  std::set<std::string> out;
  std::string path = "/v1/sync/files/blocks?project_id=" + account::url_segment(project);
  // A service that hands back a cursor it gave before, or never stops
  // giving new ones, must not hold the backup thread for ever.
  account::PagedWalk walk("the list of blocks", kBlockListPageLimit);
  for (;;) {
    auto page = account::signed_call(session.account, session.identity.device_keys, "GET", path);
    if (!page.ok()) return make_err(std::move(page).error());
    // In nlohmann::json, find on a value that is not an object returns end(), so an answer of the
    // wrong shape ends up here as unreadable and does not throw.
    const auto blocks = page->find("blocks");
    if (blocks == page->end() || !blocks->is_array()) return make_err(unreadable());
    for (const Json& item : *blocks) {
      if (item.is_string()) out.insert(item.get<std::string>());
    }
    const auto next = page->find("next");
    // A cursor that is absent, not text or empty marks the last page, and this is the only way out
    // of the loop that returns the list.
    if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) break;
    // The walk is asked before the next request goes out. It gets the raw item count of the page,
    // entries that are not text included, and the new cursor.
    if (!walk.go_on(blocks->size(), next->get<std::string>()).ok()) return make_err(endless_list());
    // The path is built anew from the project, not appended to, so it holds just the latest
    // cursor.
    path = "/v1/sync/files/blocks?project_id=" + account::url_segment(project) +
           "&after=" + account::url_segment(next->get<std::string>());
  }
  return out;
}

Result<std::vector<BlockRegistration>, AccountError> register_blocks(const FilesSession& session,
                                                                     const std::vector<StagedBlock>& blocks) {
  // Checked before anything is sent. Callers with more blocks must split them themselves, since
  // 101 blocks are refused and not sent as 100 and 1.
  if (blocks.empty() || blocks.size() > kBlocksPerRequest) {
    return make_err(AccountError::message("A batch of blocks must hold between 1 and 100."));
  }
  const Json body{{"blocks", block_registration_items(blocks)}};
  auto answer = account::signed_call(session.account, session.identity.device_keys, "POST", "/v1/sync/files/blocks/register", &body);
  if (!answer.ok()) return make_err(std::move(answer).error());
  const auto items = answer->find("blocks");
  if (items == answer->end() || !items->is_array()) return make_err(unreadable());
  // Answers are keyed by name because nothing here relies on the server keeping the request's
  // order. If a name is answered twice, the later entry replaces the earlier.
  std::map<std::string, BlockRegistration> by_name;
  for (const Json& item : *items) {
    // The order of these tests matters: operator[] on a const JSON object needs the key to be
    // present, so contains has to come first.
    if (!item.is_object() || !item.contains("sha256") || !item["sha256"].is_string()) return make_err(unreadable());
    BlockRegistration registration;
    // A true "exists" wins even when a url is given too, and leaves url empty and headers null.
    // With "exists" false or absent the item must have a url, or the whole answer is refused.
    if (item.contains("exists") && item["exists"].is_boolean() && item["exists"].get<bool>()) {
      registration.exists = true;
    } else if (item.contains("url") && item["url"].is_string()) {
      registration.url = item["url"].get<std::string>();
      registration.headers = item.contains("headers") ? item["headers"] : Json::object();
    } else {
      return make_err(unreadable());
    }
    by_name[item["sha256"].get<std::string>()] = std::move(registration);
  }
  std::vector<BlockRegistration> out;
  // Walks the request, not the answer, to restore its order: blocks b, a answered as a, b still
  // come out as b, a. Names that were not asked for are ignored.
  for (const StagedBlock& block : blocks) {
    const auto it = by_name.find(block.name);
    if (it == by_name.end()) return make_err(AccountError::message("The server skipped a block."));
    // Copied, not moved, because two staged blocks may share a name and the second lookup needs
    // the entry intact.
    out.push_back(it->second);
  }
  return out;
}

// 250 names go out as 0 to 99, 100 to 199 and 200 to 249, with missing names and byte counts
// summed over the three answers. An error in the third returns no totals although the first two
// requests were already answered. An empty list sends nothing and gives an empty answer.
Result<CommitAnswer, AccountError> commit_blocks(const FilesSession& session, std::string_view project,
                                                 std::string_view batch_id, const std::vector<std::string>& names) {
  CommitAnswer out;
  for (size_t at = 0; at < names.size(); at += kBlocksPerRequest) {
    const size_t end = std::min(names.size(), at + kBlocksPerRequest);
    const Json body{{"project_id", project},
                    {"manifest_id", batch_id},
                    {"blocks", std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(at),
                                                        names.begin() + static_cast<std::ptrdiff_t>(end))}};
    auto answer = account::signed_call(session.account, session.identity.device_keys, "POST", "/v1/sync/files/blocks/commit", &body);
    if (!answer.ok()) return make_err(std::move(answer).error());
    if (answer->contains("missing")) {
      for (std::string& name : missing_block_names((*answer)["missing"])) out.missing.push_back(std::move(name));
    }
    // Only a non-negative whole number is added; a negative, fractional or absent count leaves the
    // total as it was.
    if (answer->contains("bytes") && (*answer)["bytes"].is_number_unsigned()) {
      out.bytes += (*answer)["bytes"].get<uint64_t>();
    }
  }
  return out;
}

// The result can hold fewer entries than names, since items without a textual name and url are
// left out and no error reports them. Callers have to look up each name and handle its absence.
Result<std::map<std::string, std::string>, AccountError> request_block_links(const FilesSession& session,
                                                                             const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (size_t at = 0; at < names.size(); at += kBlocksPerRequest) {
    const size_t end = std::min(names.size(), at + kBlocksPerRequest);
    const Json body{{"blocks", std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(at),
                                                        names.begin() + static_cast<std::ptrdiff_t>(end))}};
    auto answer = account::signed_call(session.account, session.identity.device_keys, "POST", "/v1/sync/files/blocks/links", &body);
    if (!answer.ok()) return make_err(std::move(answer).error());
    const auto items = answer->find("blocks");
    // Unlike in register_blocks, an answer without a list is not an error here: its group just
    // adds no links and the next group is still asked for.
    if (items == answer->end() || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (item.is_object() && item.contains("sha256") && item["sha256"].is_string() && item.contains("url") &&
          item["url"].is_string()) {
        out[item["sha256"].get<std::string>()] = item["url"].get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace tq::studio
