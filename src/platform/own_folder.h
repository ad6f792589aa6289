// Whether a folder is the person's alone: a file found in it can only have
// been put there by them. Owns nothing; reads the folder's owner and mode.
#pragma once

#include <filesystem>

namespace tq::platform {

// True for a folder (not a link to one) owned by this process's user that
// no other user may write to: neither its group nor everyone else has write
// permission. False for anything else, or when it cannot be looked at.
bool folder_of_this_user_alone(const std::filesystem::path& folder);

}  // namespace tq::platform
