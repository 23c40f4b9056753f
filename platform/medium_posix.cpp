#include "platform/medium_posix.h"

#include <sys/vfs.h>

namespace zedero::platform {
namespace {

// statfs's f_type, from the kernel's magic.h, which not every system installs.
struct Known {
  unsigned long type;
  Medium medium;
};
constexpr Known kKnown[] = {
    {0xEF53, Medium::kExt},          // ext2, ext3, ext4
    {0x58465342, Medium::kXfs},      // xfs
    {0x9123683E, Medium::kBtrfs},    // btrfs
    {0x01021994, Medium::kTmpfs},    // tmpfs
    {0xF2F52010, Medium::kF2fs},     // f2fs
    {0x794C7630, Medium::kOverlay},  // overlayfs
    {0x4d44, Medium::kFat},          // msdos, vfat
    {0x2011BAB0, Medium::kExfat},    // exfat
    {0x5346544e, Medium::kNtfs},     // ntfs (the old driver)
    {0x7366746e, Medium::kNtfs},     // ntfs3
    {0x65735546, Medium::kFuse},     // fuse, fuseblk
    {0x6969, Medium::kNfs},          // nfs
    {0x517B, Medium::kSmb},          // smb
    {0xFF534D42, Medium::kSmb},      // cifs
    {0xFE534D42, Medium::kSmb},      // smb2
    {0x01021997, Medium::kNinePee},  // 9p
    {0x73757245, Medium::kCoda},     // coda
    {0x5346414F, Medium::kAfs},      // afs
    {0x00C36400, Medium::kCeph},     // ceph
};

}  // namespace

std::optional<Medium> medium_here() {
  struct statfs here {};
  if (::statfs(".", &here) != 0) return std::nullopt;
  // f_type is signed on some systems: compared as the 32 bits the kernel sets.
  const unsigned long type = static_cast<unsigned long>(here.f_type) & 0xFFFFFFFFul;
  for (const Known& known : kKnown) {
    if (known.type == type) return known.medium;
  }
  return Medium::kOther;
}

}  // namespace zedero::platform
