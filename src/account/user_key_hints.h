// What the owner is told beside a key: a hint when a value does not look
// like the key its name says it is, and whether a program runs other
// commands (so that a grant to it reaches whatever it starts). Pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace tq::account {

// For names that name a vendor, the vendor's usual prefixes when the value
// starts with none of them; none otherwise.
std::optional<std::string> key_prefix_warning(std::string_view name, crypto::ByteView value);

// Shells, script interpreters and programs that start others (env, sudo,
// xargs), by the file name without its last suffix.
bool is_interpreter_program(const std::filesystem::path& program);

}  // namespace tq::account
