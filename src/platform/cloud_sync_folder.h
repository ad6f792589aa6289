// Whether a path lies in a folder that a cloud client synchronises, where
// neither a store nor its backups may live: a sync client uploads what the
// system shows decrypted. Reads the home folder's name and the mount table
// only.
#pragma once

#include <filesystem>
#include <optional>

namespace tq::platform {

// Whether the path lies in a folder that a cloud client synchronises: under
// Dropbox, OneDrive, Google Drive or iCloudDrive in the home folder, or under
// a folder directly in the home folder whose name starts with "OneDrive".
// That test is false without a home folder. The one-argument form also
// counts a path on a FUSE mount of this process, where the cloud drive
// clients of Linux keep their synchronised folders.
bool cloud_sync_folder_of(const std::filesystem::path& path);
bool cloud_sync_folder_of(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace tq::platform
