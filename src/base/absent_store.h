// The refusal of a program that reads or opens the store of a folder it was
// given (or the default one) when that folder does not exist: opening it
// would make an empty store there and report on nothing, and a report of no
// usage would hide the mistyped path. Reads only whether the folder exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tq::base {

// "there is no store at <folder>: the folder doesn't exist (...)"; none when
// it exists or cannot be told (a permission error is left to the open).
std::optional<std::string> absent_store_text(const std::filesystem::path& folder);

}  // namespace tq::base
