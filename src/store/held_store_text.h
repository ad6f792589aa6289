// The sentence a program that opens a store folder itself refuses with
// when another process holds the folder: who holds it, from the lock's
// holder note and the process table (the TavelQuorn daemon, another
// program by name, or a process known only by its pid), and how the person
// gets the store back. Reads the note and the process table; writes
// nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tq::store {

// `work` names what the program does, as it begins the sentence's second
// half: "consolidation", "the re-embed".
std::string held_store_text(const std::filesystem::path& dir, std::string_view work);

}  // namespace tq::store
