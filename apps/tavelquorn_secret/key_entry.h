// The person at the terminal: a key pasted at standard input (hidden while
// it is typed, what was typed ahead thrown away), and the questions whether
// a program may be given a key and whether a saved key may be replaced,
// asked and answered on the controlling terminal only, after anything typed
// ahead was thrown away, so that neither a pipe nor keys typed before the
// question was shown can answer it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/secret.h"

namespace tq::secret_tool {

// The checked key, trimmed, in a wiped buffer; or the refusal. At a
// terminal, what was typed before the prompt is thrown away first. Without
// a terminal the first line of standard input is the key, with no prompt.
Result<crypto::SecretBytes, std::string> read_key_from_terminal(std::string_view name);

// Yes only for "y" or "yes" (any case, spaces around); no without a
// controlling terminal.
bool confirm_run_program(std::string_view name, const std::string& program);

// Whether the saved key `name` may be replaced, asked the same way.
bool confirm_replace_key(std::string_view name);

// A text from outside as it may be shown on a terminal: control and
// reordering characters written out, so a program's name cannot redraw the
// question it is named in.
std::string shown(std::string_view text);

}  // namespace tq::secret_tool
