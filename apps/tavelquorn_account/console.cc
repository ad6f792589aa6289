/*
 * Asks questions on standard output, reads the answers from standard input, and holds the small
 * text helpers the commands share. Both prompts flush first so the question is visible before the
 * read blocks, and both trim the answer.
 */
#include "console.h"

#include <filesystem>
#include <iostream>

#include "base/text.h"
#include "crypto/bytes.h"

namespace tq::account_tool {

std::string prompt_line(std::string_view prompt) {
  std::cout << prompt;
  std::cout.flush();
  std::string line;
  if (!std::getline(std::cin, line)) return std::string();
  return std::string(base::trim_unicode_space(line));
}

crypto::SecretBytes prompt_secret_line(std::string_view prompt, size_t most) {
  std::cout << prompt;
  std::cout.flush();
  crypto::SecretBytes line(most);
  size_t used = 0;
  // Reads on to the line end even when the buffer is full, so the rest of a long line can't become
  // the answer to the next prompt.
  for (int c = std::cin.get(); c != std::char_traits<char>::eof() && c != '\n'; c = std::cin.get()) {
    if (used < most) line.data()[used++] = static_cast<uint8_t>(c);
  }
  const std::string_view trimmed = base::trim_unicode_space(crypto::text_view(line.view().first(used)));
  return crypto::SecretBytes(crypto::bytes_of(trimmed));
}

// Also true after a last line without a line end, so it doesn't by itself mean the answer was
// empty.
bool input_ended() { return std::cin.eof() || std::cin.fail(); }

bool is_yes(std::string_view answer) { return base::ascii_lower(answer) == "yes"; }

void print_json_result(const nlohmann::ordered_json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

Result<std::string, std::string> absolute_dir_text(std::string_view folder) {
  if (folder.empty()) return make_err(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) return make_err(ec.message());
  return absolute.string();
}

// With separators "?&#" and key "invite=", "a=1&invite=XY#z" is cut into "a=1" and "invite=XY",
// and the second gives "XY". The key must start a piece.
std::optional<std::string> piece_value(std::string_view text, std::string_view separators, std::string_view key) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (piece.starts_with(key)) return std::string(piece.substr(key.size()));
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace tq::account_tool
