// Every system call the program makes passes through here, so that a test can make any one of
// them fail. Each call first checks for a pending interrupt, then asks the fault seam; a failed
// call throws a Failure and never returns an error. Calls that change the directory or a file
// also tell the seam what they changed once it is done, so that a test can replay a run's effects
// and build the states a crash could leave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace zedero::platform {

enum class Call {
  kOpen,
  kRead,
  kWrite,
  kSync,
  kClose,
  kStatus,
  kDelete,
  kScanDirectory,
  kRunCommand,
  kConsole,
  kLock,
  kMode,
  kGroup,
  kAccessList,
};

const char* call_name(Call call);

// The fault seam. The program links a version that never fails; the tests link one that answers
// a chosen errno for a chosen call. Defined outside this library for that reason.
struct Fault {
  int error_number = 0;      // 0: the call goes ahead
  bool short_write = false;  // a write puts down the first half of its bytes, then fails
};
Fault injected_fault(Call call);

// How long a copy command may run before it is stopped, when the seam sets it (a test's command
// that never ends need not keep it minutes); nothing for the program's own bound (copy_file).
std::optional<std::chrono::milliseconds> copy_time_limit();

// How many whole seconds apart file times are to look, when the seam sets it: a test makes a disk
// of fine times show them as a medium of coarse ones does (FAT keeps 2 s, and no status change
// time of its own). Nothing for the times as the system gives them.
std::optional<std::int64_t> coarse_times();
// Whether the seam makes the current directory's times a server's, which it sets when it pleases
// (time_resolution() then says kTimesFromElsewhere): a test on a disk shows a run on a share.
bool times_from_a_server();

// What a finished call changed, for the seam to record.
enum class EffectKind {
  kCreate,         // `name` now exists, empty
  kWrite,          // `bytes` written at `offset`
  kTruncate,       // cut to `offset` bytes
  kSync,           // the file's contents are on disk
  kSyncDirectory,  // the directory's entries are on disk
  kRemove,         // `name` is gone
  // `name` describes a command that has run and succeeded; a copy is described by the names of
  // its files, as `exec cp 'FROM' 'TO'` would be written
  kCommand,
};
void observe(EffectKind kind, const std::string& name, std::uint64_t offset = 0,
             std::string_view bytes = {});

enum class FileKind { kRegular, kDirectory, kFifo, kLink, kDevice, kSocket, kOther };
// "a directory", "a FIFO": for a sentence.
const char* kind_name(FileKind kind);
// Code 75 for `name`, which is of `kind` where a regular file must be: "not a regular file (a
// directory)".
Failure not_a_file(const char* operation, const std::string& name, FileKind kind);

struct FileStatus {
  FileKind kind = FileKind::kRegular;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  // The status change time: no one can set it back, so a file whose change time is as it was
  // has not been written since.
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  unsigned mode = 0;  // the permission bits
  std::uint64_t links = 1;
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
};

// Who may use a file: its permission bits, its group and its access control list. A file the run
// creates to hold what a file holds is given no more than that file's audience.
struct Audience {
  unsigned mode = 0;  // the permission, set-id and sticky bits, as the medium shows them
  std::uint64_t group = 0;
  // The access control list beyond the permission bits, as the system keeps it; empty: none.
  std::string access_list;
  // No file's contents decide: the new file gets what any new file there gets.
  bool usual = false;
};

// An open file is a File (platform/file.h): the calls on it are its members.
// Whether this user may write the existing file `name`, as an open for writing would find, without
// opening it (a read-only file system or a permission denied throws, as that open would).
void check_may_write(const std::string& name);
// Flushes the current directory itself, so that files created or removed in it stay so.
void sync_directory();
// The entry `name` itself (a link is not followed); nothing when there is none.
std::optional<FileStatus> look_up(const std::string& name);
// Removes `name`; one that is already gone is no failure.
void remove(const std::string& name);
// The names in the current directory, "." and ".." left out.
std::vector<std::string> scan_directory();

// Opens /dev/null on whichever of standard input, output and error is closed, so that no file the
// run opens can take their numbers and receive what is meant for the console.
void open_standard_descriptors();

// The permission bits for a file the run creates to hold what a file of mode `mode` holds: read
// and write as there, never a setuid, setgid, sticky or execute bit, whatever that file has.
inline unsigned created_file_mode(unsigned mode) {
  return mode & 0666;
}

// The permission bits a new file gets when nothing else decides: 0666 less the umask.
unsigned creation_mode();
// The audience of a new file when nothing else decides.
inline Audience usual_audience() {
  return Audience{creation_mode(), 0, {}, true};
}
// Those whom both audiences include, for a file that holds what two files hold: the common
// permission bits, no group bits unless the group is the same, and no access list unless it is
// the same (readable by the owner only then).
Audience common_audience(const Audience& a, const Audience& b);
// Makes `directory` the current directory.
void change_directory(const std::string& directory);

struct CopyJob;

// The exclusive lock on the current directory: one run at a time. Move-only; the lock goes when
// the object does, and with every command that inherited it (see copy_file), so a stale lock
// never blocks anyone. What holds it is the system's business.
class DirectoryLock {
 public:
  DirectoryLock() = default;  // holds nothing
  DirectoryLock(DirectoryLock&& other) noexcept
      : handle_(other.handle_),
        record_handle_(other.record_handle_),
        not_held_(std::move(other.not_held_)) {
    other.handle_ = -1;
    other.record_handle_ = -1;
  }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = -1;
      record_handle_ = other.record_handle_;
      other.record_handle_ = -1;
      not_held_ = std::move(other.not_held_);
    }
    return *this;
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() { release(); }

  bool held() const { return handle_ >= 0; }
  // Why a run goes on without the lock: where the lock needs a file of its own (Windows) and the
  // folder may not be written, a run that writes nothing needs none, and one that would write
  // fails with this before it writes anything. Nothing for a lock held, or none taken yet.
  const std::optional<Failure>& not_held_because() const { return not_held_; }
  // Throws not_held_because(), if there is one: before anything is written.
  void require() const {
    if (not_held_) throw *not_held_;
  }

 private:
  explicit DirectoryLock(int handle) : handle_(handle) {}
  explicit DirectoryLock(Failure why) : not_held_(std::move(why)) {}
  void release();

  int handle_ = -1;
  // POSIX: the open file that holds the record lock a network share carries to its server, where
  // the medium has one; -1 where not.
  int record_handle_ = -1;
  std::optional<Failure> not_held_;

  friend DirectoryLock lock_directory(const char* record_lock_file);
  friend std::vector<std::optional<Failure>> copy_files(const std::vector<CopyJob>& jobs,
                                                        const DirectoryLock& lock);
};

// Takes the lock on the current directory, or fails at once with code 92 when another process
// holds it. On POSIX also a record lock on `record_lock_file` (a file every run opens), which NFS
// and SMB carry to the server (the directory's lock stays on this machine there): 92 as well when
// another run holds that one. On
// Windows, where the lock is a file in the folder, a folder that may not be written gives a lock
// that holds nothing (DirectoryLock::not_held_because).
DirectoryLock lock_directory(const char* record_lock_file);
// Whether the lock keeps out a run through another mount of the directory too: not on a FUSE
// file system (sshfs, bindfs), whose locks stay on the mount they were taken through.
bool lock_reaches_other_mounts();

// One copy of copy_files: all of the open file `from_fd` over the open file `to_fd`. `last_look`
// runs just before its command starts: the last moment to refuse a file another program changed.
struct CopyJob {
  int from_fd = -1;
  std::string from_name;
  int to_fd = -1;
  std::string to_name;
  std::function<void()> last_look;
};

// Copies with the system's copy command (on POSIX `cp` through /bin/sh, found through the
// absolute entries of PATH only, handed the open files themselves, so that no change to the names
// meanwhile can redirect it; cmd.exe's copy on Windows). Each job's command starts right after its
// own last look, one after another, none waiting for the one before; then all are waited for. Each
// command's error output is read while it runs, its first line kept for its failure. A command
// still running a minute after the slowest medium would have copied its file (60 s plus 1 s for
// every 256 KiB) is stopped with everything it started: code 90, and the next run finishes the
// replacement. Every command inherits `lock`, so that one outliving the run still holds the
// directory.
// Returns, in the jobs' order, each one's failure or nothing (code 90 for a command that failed
// or could not start), up to the first job whose look or start failed, which is the last; no
// command is running any more when it returns or throws.
std::vector<std::optional<Failure>> copy_files(const std::vector<CopyJob>& jobs,
                                               const DirectoryLock& lock);
// One copy as copy_files makes it; its failure thrown.
void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               const DirectoryLock& lock, const std::function<void()>& last_look);

// Why the copy command would not find the run's open files where copy_file hands them over
// (/dev/fd/N on POSIX: missing in a bare chroot or container), if it would not: the failure of
// the copy (code 90), to be met before anything is changed. Looked at through a descriptor of
// its own on the current directory. Nothing on Windows, whose copy takes names.
std::optional<Failure> why_copies_cannot_see_open_files();

// The user the run acts as.
std::uint64_t effective_user();
// The name of user `user`, when the system knows it.
std::optional<std::string> user_name(std::uint64_t user);
// Whether the current directory's file system shows one owner, the mount's, for every file, since
// it keeps none of its own (FAT, exFAT, NTFS, SMB and CIFS shares, FUSE): there a file's owner
// says nothing of who made it. False when it cannot tell.
bool owners_are_the_mediums();

// Now, in nanoseconds since the start of 1970, as file times count.
std::int64_t clock_now();
// How far apart two file times on the current directory's file system may be and still stand for
// one moment, in nanoseconds: within that, a time cannot tell a write by another program from the
// one before it. kTimesFromElsewhere when the times are another machine's (a network share, a
// FUSE file system such as sshfs), which no clock here can be held against, or when the file
// system keeps no status change time of its own (FAT, exFAT), so that times put back hide a write.
inline constexpr std::int64_t kTimesFromElsewhere = INT64_MAX;
std::int64_t time_resolution();

// `seconds` after the start of 1970 as the local clock shows them, "YYYY-MM-DD HH:MM:SS"; the
// number itself when the system cannot tell.
std::string local_time(std::int64_t seconds);

// Probes for a forecast, which change nothing and take no lock.
// Why this user may not write `name` (a file, or "." for the directory), if it may not: a
// read-only file system or a permission denied, as a write would fail.
std::optional<Failure> why_not_writable(const std::string& name);
// The room the current directory's file system still has, when it says: in blocks of `block`
// bytes, since a file takes whole blocks.
struct Room {
  std::uint64_t blocks = 0;
  std::uint64_t block = 1;
};
std::optional<Room> room_left();
// Whether the current directory's medium keeps the Unix modes a file is given, learnt from a
// scratch file of the caller's own, made and removed at once: the refused change of mode (EPERM,
// ENOSYS, EOPNOTSUPP, or one taken and not kept) and the mode the medium shows every file, as a
// FAT or exFAT stick, or NTFS through ntfs-3g, has. Nothing when modes are kept, or when no
// scratch file could be made there (the run then meets that itself).
struct ModesNotKept {
  std::string refusal;  // "refused: Operation not permitted", or "taken but not kept"
  std::uint32_t mode = 0;
};
std::optional<ModesNotKept> modes_not_kept();
// Whether the current directory's medium cannot overwrite a file in place, as cp does over a
// data file (cut to nothing, then written anew): why, in words. Known from the mount's driver,
// never tried on a file (fusefat, whose failed overwrite leaves a file that corrupts the FAT when
// it is removed); kernel file systems and the other FUSE drivers overwrite. Asked by the lister
// where the next run rewrites, and by a run just before its commit.
std::optional<std::string> overwrite_refused();
// Who holds the directory lock (lock_directory, with the same `record_lock_file`) on the current
// directory now, when anyone does: a process id and its command name, and whether it is a copy
// command (cp; cmd on Windows), which only a stopped run leaves holding the lock. Pid 0 when the
// holder cannot be named: a record lock alone, taken through another mount or on another machine.
struct LockHolder {
  long pid = 0;
  std::string command;
  bool copy_command = false;
};
std::optional<LockHolder> lock_holder(const char* record_lock_file);
// Code 92 for the lock `holder` holds: the holder, when it is known, named with its pid; a copy
// command a stopped run left also with the way to end it and what the next run then does. The
// run's words, which the lister foretells as they are.
Failure lock_held(const std::optional<LockHolder>& holder);
// The PATH the copy command uses, judged once: the absolute entries of PATH that nobody but root
// and this user may write (the directory and every one on the way to it), else /usr/bin:/bin.
struct CopyPath {
  std::optional<std::string> cp;      // where the copy command finds `cp` on it, if anywhere
  std::vector<std::string> left_out;  // the entries of PATH left out, in their order
};
CopyPath copy_command_path();
// The failure a copy of `from` to `to` meets when the copy command is not found where it looks
// (copy_command_path finds none): the plan of a run foretells it in the run's words.
Failure copy_command_not_found(const std::string& from, const std::string& to);

bool console_is_terminal();
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
// The size of the terminal on standard output; nothing when it cannot tell (not a terminal, or
// one that reports no size).
std::optional<TerminalSize> terminal_size();
// The console is only information: a write that fails is dropped and the run goes on.
void write_console(std::string_view text);
// Standard output for a program whose output is its work (a listing): a failed write throws.
void write_output(std::string_view text);
// Best effort, never fails.
void write_error_output(std::string_view text);

}  // namespace zedero::platform
