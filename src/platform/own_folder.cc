/*
 * Takes type, owner and mode from one lstat() record, which describes a link itself, so a link to
 * a folder fails the type test.
 */
#include "platform/own_folder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tq::platform {

bool folder_of_this_user_alone(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tq::platform
