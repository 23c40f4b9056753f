// Who may use a file: its group, its access control list and its permission bits, and giving a
// file the run creates no more than the file whose contents it holds. The access list is the
// kernel's own extended attribute; its layout is the kernel's (linux/posix_acl_xattr.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/calls_posix.h"
#include "platform/gate.h"
#include "platform/medium_posix.h"

namespace zedero::platform {
namespace {

constexpr char kAccessList[] = "system.posix_acl_access";
constexpr char kDefaultList[] = "system.posix_acl_default";

// The list's layout: a 4-byte version, then entries of a 2-byte tag, 2-byte rights and a 4-byte
// id, all little-endian.
constexpr std::uint32_t kListVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint16_t kOwningGroup = 0x04;  // ACL_GROUP_OBJ
constexpr std::uint16_t kExecute = 1;

// A file system that keeps no access lists has none to hand down or carry over.
bool no_lists_here(int error_number) {
  return error_number == ENODATA || error_number == EOPNOTSUPP || error_number == ENOTSUP;
}

// What a medium without Unix modes, or one that keeps no groups, answers to a change of them.
bool medium_refuses(int error_number) {
  return error_number == EPERM || error_number == ENOSYS || error_number == EOPNOTSUPP ||
         error_number == ENOTSUP;
}

std::uint16_t two_bytes(const std::string& list, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(list[at]) |
                                    static_cast<unsigned char>(list[at + 1]) << 8);
}

void put_two_bytes(std::string& list, std::size_t at, std::uint16_t value) {
  list[at] = static_cast<char>(value & 0xff);
  list[at + 1] = static_cast<char>(value >> 8);
}

// `list` with no execute right in any entry, and none at all for the owning group when the new
// file could not be given the source's group. Nothing when the list is not in the layout known.
std::optional<std::string> narrowed(std::string list, bool group_kept) {
  if (list.size() < kHeaderSize || (list.size() - kHeaderSize) % kEntrySize != 0) return {};
  const std::uint32_t version = two_bytes(list, 0) | std::uint32_t{two_bytes(list, 2)} << 16;
  if (version != kListVersion) return {};
  for (std::size_t at = kHeaderSize; at < list.size(); at += kEntrySize) {
    std::uint16_t rights = two_bytes(list, at + 2) & static_cast<std::uint16_t>(~kExecute);
    if (!group_kept && two_bytes(list, at) == kOwningGroup) rights = 0;
    put_two_bytes(list, at + 2, rights);
  }
  return list;
}

// Gives the file the group `group`; false where the medium cannot, and the file is of another.
bool set_group(int fd, const std::string& name, std::uint64_t group) {
  try {
    gate(Call::kGroup, "set the group of", name);
    if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
      fail("set the group of", name);
    }
  } catch (const Failure& failure) {
    // Not a member of that group, or a medium that keeps one group for all files.
    if (!medium_refuses(failure.system_error) && failure.system_error != EINVAL) throw;
    return status_of(fd, name).group == group;
  }
  return true;
}

// Sets the permission bits `mode`; where the medium cannot hold them, and the file shows
// `medium_mode` as every file there does, it is as open as those and stays so.
void set_mode(int fd, const std::string& name, unsigned mode, unsigned medium_mode) {
  try {
    gate(Call::kMode, "set the mode of", name);
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("set the mode of", name);
  } catch (const Failure& failure) {
    if (!medium_refuses(failure.system_error) || status_of(fd, name).mode != medium_mode) throw;
  }
}

// Whether the file has an access list beyond its permission bits.
bool has_access_list(int fd, const std::string& name) {
  gate(Call::kAccessList, "read the access list of", name);
  if (::fgetxattr(fd, kAccessList, nullptr, 0) >= 0) return true;
  if (no_lists_here(errno)) return false;
  fail("read the access list of", name);
}

void remove_access_list(int fd, const std::string& name) {
  try {
    gate(Call::kAccessList, "remove the access list of", name);
    if (::fremovexattr(fd, kAccessList) != 0 && !no_lists_here(errno)) {
      fail("remove the access list of", name);
    }
  } catch (const Failure& failure) {
    // A medium whose files all show the mount's owner refuses the removal to anyone else, though
    // it keeps no list to remove.
    if (!medium_refuses(failure.system_error) || has_access_list(fd, name)) throw;
  }
}

// False where the file system keeps no access lists.
bool set_access_list(int fd, const std::string& name, const std::string& list) {
  gate(Call::kAccessList, "set the access list of", name);
  if (::fsetxattr(fd, kAccessList, list.data(), list.size(), 0) == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOTSUP) return false;
  fail("set the access list of", name);
}

// The group a file created in the current directory starts with: the directory's where it hands
// its group down, the process's otherwise.
std::uint64_t group_of_new_files() {
  gate(Call::kStatus, "status of", ".");
  struct stat s {};
  if (::stat(".", &s) != 0) fail("status of", ".");
  return (s.st_mode & S_ISGID) ? s.st_gid : ::getegid();
}

// Whether the current directory hands an access list down to the files created in it.
bool directory_hands_down_a_list() {
  gate(Call::kAccessList, "read the default access list of", ".");
  if (::getxattr(".", kDefaultList, nullptr, 0) >= 0) return true;
  if (no_lists_here(errno)) return false;
  fail("read the default access list of", ".");
}

}  // namespace

unsigned first_mode(const Audience& audience) {
  const unsigned mode = created_file_mode(audience.mode);
  if (audience.usual) return mode;
  // A list handed down or to be carried over decides who else may open the file only once it is
  // set: until then it is the owner's alone.
  if (!audience.access_list.empty() || directory_hands_down_a_list()) return mode & 0600;
  if (group_of_new_files() != audience.group) return mode & ~0070u;
  return mode;
}

Audience audience_of(int fd, const std::string& name, const FileStatus& status) {
  Audience audience{status.mode, status.group, {}, false};
  gate(Call::kAccessList, "read the access list of", name);
  while (true) {
    const ssize_t size = ::fgetxattr(fd, kAccessList, nullptr, 0);
    if (size < 0) {
      if (no_lists_here(errno)) return audience;
      fail("read the access list of", name);
    }
    audience.access_list.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got =
        ::fgetxattr(fd, kAccessList, audience.access_list.data(), audience.access_list.size());
    if (got >= 0) {
      audience.access_list.resize(static_cast<std::size_t>(got));
      return audience;
    }
    // Grown since it was measured: measured again.
    if (errno != ERANGE) {
      if (no_lists_here(errno)) {
        audience.access_list.clear();
        return audience;
      }
      fail("read the access list of", name);
    }
  }
}

void give_audience(int fd, const std::string& name, const Audience& audience) {
  if (audience.usual) return;
  const bool group_kept = set_group(fd, name, audience.group);
  const unsigned mode = created_file_mode(audience.mode);
  if (!audience.access_list.empty()) {
    // The list sets the permission bits too.
    const std::optional<std::string> list = narrowed(audience.access_list, group_kept);
    if (list && set_access_list(fd, name, *list)) return;
    // A list that cannot be carried over: the owner alone is sure to be in it.
    set_mode(fd, name, mode & 0600, audience.mode);
    return;
  }
  // What the directory handed down goes before any bits let others in.
  remove_access_list(fd, name);
  set_mode(fd, name, group_kept ? mode : mode & ~0070u, audience.mode);
}

std::optional<ModesNotKept> modes_not_kept() {
  // Where the file system is one that keeps modes, there is nothing to learn, and nothing is
  // written: a scratch file only where it may tell (FAT, exFAT, FUSE drivers, shares).
  const std::optional<Medium> medium = medium_here();
  if (!medium) return std::nullopt;
  switch (*medium) {
    case Medium::kExt:
    case Medium::kXfs:
    case Medium::kBtrfs:
    case Medium::kTmpfs:
    case Medium::kF2fs:
    case Medium::kOverlay:
      return std::nullopt;
    default:
      break;
  }
  // A name of this process's own, none of the database's: made new, never through a name there.
  const std::string name = ".ze-dero-list-" + std::to_string(::getpid()) + ".probe";
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // A mode a medium without modes does not show by itself, nor the one the file was made with.
  constexpr mode_t kAsked = 0640;
  std::optional<ModesNotKept> found;
  struct stat status {};
  if (::fchmod(fd, kAsked) != 0) {
    const int why = errno;
    if (medium_refuses(why) && ::fstat(fd, &status) == 0) {
      found = ModesNotKept{std::string("refused: ") + std::strerror(why),
                           static_cast<std::uint32_t>(status.st_mode & 07777)};
    }
  } else if (::fstat(fd, &status) == 0 && (status.st_mode & 07777) != kAsked) {
    // A medium mounted to keep quiet about it (vfat's `quiet`).
    found = ModesNotKept{"taken but not kept", static_cast<std::uint32_t>(status.st_mode & 07777)};
  }
  // Nothing was written: closing loses nothing.
  close_quietly(fd);
  // Where it cannot be removed it stays, empty, under its own name; what was learnt stands.
  const bool removed = ::unlink(name.c_str()) == 0;
  static_cast<void>(removed);
  return found;
}

}  // namespace zedero::platform
