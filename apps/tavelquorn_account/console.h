// The account tool's console conventions: questions on standard output
// answered by one line of standard input (the end of input answers the
// empty text), "yes" in any letter case as the one yes, JSON answers
// printed indented, and folder arguments made absolute. Touches standard
// input and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/secret.h"

namespace tq::account_tool {

// The answer trimmed; "" at the end of input or when reading fails.
std::string prompt_line(std::string_view prompt);
// The same for an answer that is a secret (a line of the recovery phrase):
// read into a wiped buffer of `most` bytes, the rest of a longer line
// dropped, so no unwiped copy is made here.
crypto::SecretBytes prompt_secret_line(std::string_view prompt, size_t most);
// Whether standard input has ended (after a prompt_line that met its end).
bool input_ended();
bool is_yes(std::string_view answer);
// Two spaces a level, members in the order they arrived, a line end after.
void print_json_result(const nlohmann::ordered_json& value);
Result<std::string, std::string> absolute_dir_text(std::string_view folder);

// The rest of the first piece that begins with `key` ("token=", "invite=")
// when the text is cut at every one of `separators`; none without one.
std::optional<std::string> piece_value(std::string_view text, std::string_view separators, std::string_view key);

// A command's outcome: nothing, or the message the program ends with.
using Outcome = Status<std::string>;
inline Err<std::string> fail(std::string message) { return make_err(std::move(message)); }

}  // namespace tq::account_tool
