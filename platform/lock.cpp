// What the directory lock is on every system: its release, and code 92's words, the same on
// every system but for the way to end a process. Taking the lock and naming its holder are each
// system's (lock_posix.cpp, lock_windows.cpp).
#include "platform/arguments.h"
#include "platform/descriptors.h"
#include "platform/system_calls.h"

namespace zedero::platform {

void DirectoryLock::release() {
  if (handle_ >= 0) close_quietly(handle_);
  if (record_handle_ >= 0) close_quietly(record_handle_);
  handle_ = -1;
  record_handle_ = -1;
}

namespace {

// "held by NAME (pid N)". Any process may take the lock, and a copy command may rename itself: a
// holder's name is whatever it chose, control bytes included.
std::string held_by(const LockHolder& holder) {
  const std::string name =
      holder.command.empty() ? std::string("process") : printable_text(holder.command);
  return "held by " + name + " (pid " + std::to_string(holder.pid) + ")";
}

}  // namespace

Failure lock_held(const std::optional<LockHolder>& holder) {
  if (holder && holder->copy_command && holder->pid > 0) {
    // It holds the lock for a run that is gone; waiting may never end it.
    return Failure{code::kLocked, "lock", "the directory", 0,
                   held_by(*holder) + ", a copy command a stopped run left running: end it (" +
                       command_to_end(holder->pid) +
                       ") and the next run finishes the replacement that run began; nothing was "
                       "changed"};
  }
  const std::string holder_named = holder && holder->pid > 0 ? held_by(*holder) + ": " : "";
  return Failure{code::kLocked, "lock", "the directory", 0,
                 holder_named +
                     "another ze-dero run, or a copy command it left running, is working in it; "
                     "nothing was changed"};
}

}  // namespace zedero::platform
