// The plaintext JSON bodies of sealed sync batches (BatchBody for the
// account's personal stream, AccountBatchBody for a partition shared with an
// organisation) and the removal watch of an organisation's team state
// (RemovalWatch). Readers follow the common reading rules, each operation of
// "ops" read as a SyncOp; writers give compact JSON with every member in
// declaration order. Pure; owns nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_read.h"
#include "records/sync_records.h"

namespace tq::state {

struct BatchBody {
  uint32_t v = 1;  // format version
  std::string device;
  std::vector<records::SyncOp> ops;

  bool operator==(const BatchBody&) const = default;
};

struct AccountBatchBody {
  uint32_t v = 1;
  std::string device;
  std::string account;
  std::vector<records::SyncOp> ops;

  bool operator==(const AccountBatchBody&) const = default;
};

struct RemovalWatch {
  int32_t pk_version = 0;
  std::map<std::string, int64_t> removals;

  bool operator==(const RemovalWatch&) const = default;
  // {"pk_version":..,"removals":{..}} as an in-memory value, for the team
  // state writer.
  nlohmann::ordered_json to_value() const;
};

// Whole-text readers: the opened plaintext of a batch, one value of a team
// state file.
records::json::JsonResult<BatchBody> read_batch_body_json(std::string_view text);
records::json::JsonResult<AccountBatchBody> read_account_batch_body_json(std::string_view text);
records::json::JsonResult<RemovalWatch> read_removal_watch_json(std::string_view text);
// A team state file's removal watches: an object of RemovalWatch values;
// a repeated key keeps the later value.
records::json::JsonResult<std::map<std::string, RemovalWatch>> read_removal_watches_json(std::string_view text);

// Compact; "ops" as an array of the operations' own compact objects.
std::string write_batch_body_json(const BatchBody& body);
std::string write_account_batch_body_json(const AccountBatchBody& body);
std::string write_removal_watch_json(const RemovalWatch& watch);

const records::json::RecordDesc<BatchBody>& batch_body_record();
const records::json::RecordDesc<AccountBatchBody>& account_batch_body_record();
const records::json::RecordDesc<RemovalWatch>& removal_watch_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::BatchBody);
TQ_JSON_READ_DECLARE(state::AccountBatchBody);
TQ_JSON_READ_DECLARE(state::RemovalWatch);
}  // namespace tq::records::json
