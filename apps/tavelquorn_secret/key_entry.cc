#include "key_entry.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <span>

#include "account/user_key_hints.h"
#include "account/user_key_names.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/terminal.h"

namespace tq::secret_tool {
namespace {

// A terminal takes a line of at most this many bytes in one paste.
constexpr size_t kTerminalLineLimit = 1000;
// What is held of a line from a pipe; anything longer is no key.
constexpr size_t kPipedLineLimit = 64 * 1024;
constexpr size_t kAnswerLimit = 256;

std::string_view without_line_endings(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string shown(std::string_view text) { return base::displayable_text(text); }

Result<crypto::SecretBytes, std::string> read_key_from_terminal(std::string_view name) {
  const bool terminal = platform::is_terminal(STDIN_FILENO);
  std::optional<platform::HiddenInput> hidden =
      terminal ? platform::HiddenInput::begin(STDIN_FILENO) : std::nullopt;
  if (terminal) {
    if (!hidden) {
      std::cerr << "This terminal can't hide typing, so the key will show on screen as you paste it.\n"
                << "To keep it off the screen, add it from the TavelQuorn menu instead: Keys.\n";
    }
    // Thrown away just before the prompt appears, as for a question: a key
    // typed ahead could have come from anything that writes to this
    // terminal, not from the person who sees the prompt.
    if (auto flushed = platform::discard_typed_ahead(STDIN_FILENO); !flushed.ok()) {
      return make_err("couldn't read the key: " + flushed.error().message);
    }
    std::cerr << "Paste " << name << ", then press Return, or press Return alone to stop: ";
  }
  std::cerr.flush();
  crypto::SecretBytes line(terminal ? kTerminalLineLimit + 1 : kPipedLineLimit);
  auto read = platform::read_line_into(STDIN_FILENO,
                                       std::span<char>(reinterpret_cast<char*>(line.data()), line.size()));
  hidden.reset();
  if (!read.ok()) return make_err("couldn't read the key: " + read.error().message);
  const std::string_view text(reinterpret_cast<const char*>(line.data()), read->kept);
  if (terminal && without_line_endings(text).size() >= kTerminalLineLimit) {
    return make_err(std::string(
        "That is longer than a terminal can take in one paste, so it may have been cut short. Add it from the "
        "TavelQuorn menu instead: Keys."));
  }
  if (read->length > read->kept) return make_err(std::string("That is too long to be a key."));
  const account::KeyValueCheck checked = account::check_key_value(crypto::bytes_of(text));
  if (checked.refusal) return make_err(*checked.refusal);
  return crypto::SecretBytes(checked.value);
}

namespace {

// Asked and answered on the controlling terminal; anything but "y" or
// "yes" is no.
bool ask_at_terminal(const std::string& question) {
  auto terminal = platform::open_controlling_terminal();
  if (!terminal.ok()) return false;
  const int fd = terminal->get();
  // Thrown away just before the question appears: whatever is read next
  // was typed by someone who could see it.
  if (!platform::discard_typed_ahead(fd).ok()) return false;
  if (!base::write_all(fd, question)) return false;
  char answer[kAnswerLimit];
  auto read = platform::read_line_into(fd, std::span<char>(answer, sizeof answer));
  if (!read.ok() || read->length > read->kept) return false;
  const std::string said =
      base::ascii_lower(base::trim_unicode_space(std::string_view(answer, read->kept)));
  return said == "y" || said == "yes";
}

}  // namespace

bool confirm_run_program(std::string_view name, const std::string& program) {
  std::string question = shown(program) + "\n";
  question += "wants to be given " + std::string(name) + ". It can read the key every time it runs.\n";
  if (account::is_interpreter_program(program)) {
    question += "This program runs other commands, so allowing it lets anything started through it read " +
                std::string(name) + ".\n";
  }
  question += "Allow it? [y/N] ";
  return ask_at_terminal(question);
}

bool confirm_replace_key(std::string_view name) {
  return ask_at_terminal(std::string(name) + " is already saved. Replace it? [y/N] ");
}

}  // namespace tq::secret_tool
