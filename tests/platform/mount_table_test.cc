// The mount table as the kernel writes it, read from fixture files: which
// paths lie on a cloud drive's FUSE mount, and which only beside one, on a
// mount nested inside one, or on a FUSE mount that is not a cloud drive.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/mount_table.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

// Lines in the kernel's own shape, optional fields and escapes included.
constexpr std::string_view kTable =
    "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "40 22 0:35 / /home/ann/gdrive rw,nosuid,nodev,relatime shared:20 - fuse.rclone gdrive: rw,user_id=1000\n"
    "41 40 0:36 / /home/ann/gdrive/cache rw,relatime shared:21 - tmpfs tmpfs rw\n"
    "42 22 0:37 / /home/ann/My\\040Drive rw,relatime shared:22 master:3 - fuse.onedriver onedriver rw\n"
    "43 22 8:17 / /media/ann/USB rw,relatime shared:23 - fuseblk /dev/sdb1 rw,user_id=0\n"
    "44 22 0:38 / /run/user/1000/doc rw,relatime - fuse portal rw\n"
    "45 22 0:39 / /mnt/over rw - ext4 /dev/vdb rw\n"
    "46 45 0:40 / /mnt/over rw - fuse.s3fs bucket rw\n"
    "50 22 0:44 / /home/ann rw - fuse.gocryptfs /home/.ann rw\n"
    "51 22 0:45 / /mnt/host rw - fuse.sshfs host: rw\n"
    "47 22 0:41 / /mnt/tab\\011name rw - fuse.gcsfuse x rw\n"
    "48 22 0:42 / /mnt/fusectl rw - fusectl fusectl rw\n"
    "this line is not a mount\n"
    "49 22 0:43 / /mnt/short rw - \n";

TEST(MountTable, ParsesTheKernelsLines) {
  const std::vector<MountPoint> mounts = parse_mount_table(kTable);
  ASSERT_EQ(mounts.size(), 12u);
  EXPECT_EQ(mounts[0], (MountPoint{"/", "ext4"}));
  EXPECT_EQ(mounts[1], (MountPoint{"/home/ann/gdrive", "fuse.rclone"}));
  EXPECT_EQ(mounts[3], (MountPoint{"/home/ann/My Drive", "fuse.onedriver"}));
  EXPECT_EQ(mounts[10], (MountPoint{"/mnt/tab\tname", "fuse.gcsfuse"}));
  EXPECT_EQ(mounts[11], (MountPoint{"/mnt/fusectl", "fusectl"}));
}

TEST(MountTable, CloudDriveTypes) {
  const struct {
    std::string_view type;
    bool cloud;
  } cases[] = {{"fuse.rclone", true},     {"fuse.onedriver", true},  {"fuse.google-drive-ocamlfuse", true},
               {"fuse.gocryptfs", false}, {"fuse.sshfs", false},     {"fuseblk", false},
               {"fuse", false},           {"fuse.", false},          {"fusectl", false},
               {"fuse.rclone2", false},   {"rclone", false},         {"ext4", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_cloud_drive_type(c.type), c.cloud) << c.type;
}

TEST(MountTable, PathsOnAndBesideCloudDrives) {
  testing::ScratchDir dir;
  const fs::path table = dir.path() / "mountinfo";
  std::ofstream(table) << kTable;
  const struct {
    std::string_view path;
    bool on_cloud;
  } cases[] = {
      {"/home/ann/gdrive", true},                  // the mount point itself
      {"/home/ann/gdrive/notes/store", true},      // below it
      {"/home/ann/gdrive2/store", false},          // beside it: a longer name, not a folder below
      {"/home/ann/gdrive/cache/x", false},         // a plain mount nested inside the FUSE one
      {"/home/ann/My Drive/TavelQuorn", true},     // an escaped space
      {"/home/ann/My", false},
      {"/media/ann/USB/data", false},              // an NTFS drive through fuseblk
      {"/run/user/1000/doc/abc", false},           // the document portal's plain fuse
      {"/home/ann/.local/share/tavelquorn", false},  // an encrypted home folder
      {"/mnt/host/data", false},                   // sshfs
      {"/mnt/over/data", true},                    // the later of two mounts on one point
      {"/mnt/tab\tname/x", true},
      {"/mnt/fusectl/x", false},                   // fusectl is not a FUSE file system
      {"/home/ann/gdrive/../local/store", false},  // normalised before it is compared
      {"/srv/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_cloud_drive_mount(fs::path(c.path), table), c.on_cloud) << c.path;

  // No table (another system, or /proc not mounted): nothing is on a drive.
  EXPECT_FALSE(on_cloud_drive_mount(fs::path("/home/ann/gdrive/x"), dir.path() / "missing"));
}

TEST(MountTable, ALinkIntoACloudDriveIsFollowed) {
  testing::ScratchDir dir;
  const fs::path mount = dir.path() / "cloud";
  fs::create_directories(mount / "store");
  fs::create_directory_symlink(mount, dir.path() / "shortcut");
  const fs::path table = dir.path() / "mountinfo";
  std::ofstream(table) << "1 0 0:1 / / rw - ext4 /dev/a rw\n"
                       << "2 1 0:2 / " << fs::canonical(mount).string() << " rw - fuse.rclone g: rw\n";
  EXPECT_TRUE(on_cloud_drive_mount(dir.path() / "shortcut" / "store", table));
  EXPECT_TRUE(on_cloud_drive_mount(dir.path() / "shortcut" / "new-folder", table));
  EXPECT_FALSE(on_cloud_drive_mount(dir.path() / "elsewhere", table));
}

}  // namespace
}  // namespace tq::platform
