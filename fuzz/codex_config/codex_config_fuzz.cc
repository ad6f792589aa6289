// Codex's config.toml, the person's own file, as setup, the status line and
// the removal read and edit it as text: the input is the file.
//
// What must hold: an edit is planned only for a file that reads as TOML; the
// edited text reads with this system's entry, recognizable and naming the
// program, and a second setup on it does nothing; the removal takes setup's
// entry out again and gives back the person's text as it was (with a line
// end where it had none); a removal on the person's own file leaves a text
// that reads as TOML without the entry.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "client_config/codex_config.h"
#include "client_config/entry_removal.h"
#include "client_config/file_facts.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/scratch_folder.h"

namespace {

using namespace tq::client_config;

bool reads_without_entry(std::string_view text) {
  const auto entry = read_codex_entry(text);
  return entry && std::holds_alternative<NoCodexEntry>(*entry);
}

void removal_alone(std::string_view text) {
  const RemovalEdit edit = plan_codex_removal(text);
  if (!edit.new_text) return;
  TQ_FUZZ_CHECK(edit.outcome == EntryRemoval::kRemoved, "a removal wrote text it did not report");
  TQ_FUZZ_CHECK(reads_without_entry(*edit.new_text), "the removed text holds the entry or is not TOML");
}

void setup_and_removal(std::string_view text, const fs::path& program) {
  const CodexEdit edit = plan_codex_edit(text, program);
  if (!edit.new_text) return;
  TQ_FUZZ_CHECK(edit.outcome == UpsertOutcome::kRegistered || edit.outcome == UpsertOutcome::kRepaired,
                "an edit was planned with an outcome that writes nothing");
  TQ_FUZZ_CHECK(read_codex_entry(text).has_value(), "an edit was planned for text that is not TOML");
  const auto entry = read_codex_entry(*edit.new_text);
  const CodexEntry* found = entry ? std::get_if<CodexEntry>(&*entry) : nullptr;
  TQ_FUZZ_CHECK(found && found->recognizable && found->command == program.string(),
                "the edited text does not hold the entry");
  const CodexEdit again = plan_codex_edit(*edit.new_text, program);
  TQ_FUZZ_CHECK(again.outcome == UpsertOutcome::kAlreadyConfigured && !again.new_text, "a second setup did more");

  const RemovalEdit removal = plan_codex_removal(*edit.new_text);
  TQ_FUZZ_CHECK(removal.outcome == EntryRemoval::kRemoved && removal.new_text, "setup's own entry was not removed");
  TQ_FUZZ_CHECK(reads_without_entry(*removal.new_text), "the removed text holds the entry or is not TOML");
  if (edit.outcome == UpsertOutcome::kRegistered && !is_ascii_blank(text)) {
    std::string person(text);
    if (person.back() != '\n') person += text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    TQ_FUZZ_CHECK(*removal.new_text == person, "the removal did not give back the text setup found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tq::fuzz::ScratchFolder folder("codex-config");
  static const fs::path program = [] {
    const fs::path path = folder.path() / "tavelquorn" / "tavelquorn_stdio";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  removal_alone(text);
  setup_and_removal(text, program);
  return 0;
}
