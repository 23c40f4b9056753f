// What kind of file system a directory is on, from one statfs: the one place that knows the
// kernel's numbers for them, which every rule that depends on the medium asks.
#pragma once

#include <optional>

namespace zedero::platform {

enum class Medium {
  kExt,  // ext2, ext3 and ext4, which share one number (mounted_type tells them apart)
  kXfs,
  kBtrfs,
  kTmpfs,
  kF2fs,
  kOverlay,  // overlayfs
  kFat,      // msdos, vfat
  kExfat,    // the kernel's exfat
  kNtfs,     // the kernel's old ntfs and ntfs3
  kFuse,     // any FUSE driver, fuseblk too: exfat-fuse, ntfs-3g, sshfs, bindfs, fusefat
  kNfs,
  kSmb,      // smb, cifs and smb2 alike
  kNinePee,  // 9p
  kCoda,
  kAfs,
  kCeph,
  kOther,  // any other: ramfs, a kernel file system not named here
};

// The medium the current directory is on; nothing when the system cannot tell (errno says why).
std::optional<Medium> medium_here();

}  // namespace zedero::platform
