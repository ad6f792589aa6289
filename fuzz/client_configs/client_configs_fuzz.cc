// An AI client's JSON configuration (Claude Desktop's, Cursor's, the extra
// clients'), the person's own file, as setup, the token writer, the status
// lines and the removal read and rewrite it: the input is the file.
//
// What must hold: setup writes only into a file that reads as a JSON
// object; what it writes reads back with this system's entry naming the
// program, and a second setup leaves it as it is; a token written into an
// own entry reads back and keeps the entry recognizable; the removal takes
// out exactly what setup added (the document reads again as it was before,
// with an `mcpServers` object, or the file is gone when it held nothing
// else), and a removal on the person's file leaves every other server in
// place.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "client_config/client_tokens.h"
#include "client_config/entry_removal.h"
#include "client_config/extra_clients.h"
#include "client_config/file_facts.h"
#include "client_config/mcp_entry.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_folder.h"
#include "records/json/json_strict_value.h"

namespace {

using namespace tq;
using namespace tq::client_config;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const fs::path& path) {
  auto text = base::read_file(path);
  TQ_FUZZ_CHECK(text.ok(), "a configuration written by setup does not read");
  return std::move(text).value();
}

// The person's document as it stands before setup, with the `mcpServers`
// object setup adds when there is none.
std::optional<Json> document_before(std::string_view text) {
  if (is_ascii_blank(text)) return Json{{"mcpServers", Json::object()}};
  auto parsed = records::json::read_json_document(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Json document = std::move(parsed).value();
  if (!document.contains("mcpServers")) document["mcpServers"] = Json::object();
  return document;
}

void removal_alone(std::string_view text) {
  const RemovalEdit edit = plan_json_removal(text);
  if (!edit.new_text) return;
  TQ_FUZZ_CHECK(edit.outcome == EntryRemoval::kRemoved, "a removal wrote text it did not report");
  const auto before = records::json::read_json_document(text);
  const auto after = records::json::read_json_document(*edit.new_text);
  TQ_FUZZ_CHECK(before.ok() && after.ok() && after->is_object(), "a removal wrote what does not read");
  const Json& servers = after->at("mcpServers");
  TQ_FUZZ_CHECK(servers.is_object() && !servers.contains(kEntryName), "the entry is still there");
  const Json& servers_before = before->at("mcpServers");
  TQ_FUZZ_CHECK(servers.size() + 1 == servers_before.size(), "a removal lost another server");
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    TQ_FUZZ_CHECK(servers_before.contains(it.key()) && servers_before.at(it.key()) == it.value(),
                  "a removal changed another server");
  }
  TQ_FUZZ_CHECK(after->size() == before->size(), "a removal changed the rest of the document");
}

void setup_and_removal(std::string_view text) {
  tq::fuzz::ScratchFolder folder("client-configs");
  const fs::path program = folder.path() / "tavelquorn" / "tavelquorn_stdio";
  fs::create_directories(program.parent_path());
  write_file(program, "#!/bin/sh\n");
  const fs::path config = folder.path() / "claude_desktop_config.json";
  write_file(config, text);

  (void)entry_command_in_file(config);
  (void)read_entry_env(config, kClientTokenVariable);
  (void)config_has_tavelquorn_entry(config);

  const UpsertResult upserted = upsert_client_server_entry(config, program);
  TQ_FUZZ_CHECK(upserted.ok(), "setup failed on a file it could read and write");
  const UpsertOutcome outcome = upserted.value();
  if (outcome != UpsertOutcome::kRegistered && outcome != UpsertOutcome::kRepaired) {
    TQ_FUZZ_CHECK(read_text(config) == text, "setup changed a file it reported leaving alone");
    return;
  }
  const std::optional<Json> before = document_before(text);
  TQ_FUZZ_CHECK(before.has_value(), "setup wrote into a file that is not a JSON object");
  const std::string written = read_text(config);
  TQ_FUZZ_CHECK(config_has_tavelquorn_entry(config), "setup's entry is not found");
  TQ_FUZZ_CHECK(entry_command_in_file(config) == program.string(), "setup's entry does not name the program");
  const UpsertResult again = upsert_client_server_entry(config, program);
  TQ_FUZZ_CHECK(again.ok() && again.value() == UpsertOutcome::kAlreadyConfigured, "a second setup did more");
  TQ_FUZZ_CHECK(read_text(config) == written, "a second setup changed the file");

  auto token = write_token_env(config, kClientTokenVariable, "tq_token_0123456789");
  TQ_FUZZ_CHECK(token.ok() && token.value() == TokenWriteOutcome::kWritten, "a token was not written into an own entry");
  TQ_FUZZ_CHECK(read_entry_env(config, kClientTokenVariable) == "tq_token_0123456789", "the token does not read back");
  TQ_FUZZ_CHECK(entry_command_in_file(config) == program.string(), "writing the token changed the command");

  const RemovalResult removed = remove_client_server_entry(config);
  TQ_FUZZ_CHECK(removed.ok() && removed.value() == EntryRemoval::kRemoved, "setup's own entry was not removed");
  if (outcome == UpsertOutcome::kRegistered) {
    // A file that held nothing but what setup wrote goes whole.
    if (!fs::exists(config)) {
      TQ_FUZZ_CHECK(*before == Json({{"mcpServers", Json::object()}}), "the removal took a file with the person's text");
      return;
    }
    const auto after = records::json::read_json_document(read_text(config));
    TQ_FUZZ_CHECK(after.ok() && *after == *before, "the removal did not give back the document setup found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  removal_alone(text);
  setup_and_removal(text);
  return 0;
}
