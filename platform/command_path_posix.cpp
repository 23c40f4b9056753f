// The PATH the copy command gets: only entries nobody but root and this user may write.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calls_posix.h"
#include "platform/copy_command.h"

extern char** environ;

namespace zedero::platform {
namespace {

// Whether a directory (or a link to one) found on the way to a PATH entry may be written only by
// root and the user the run acts as. A directory others may write could hold a planted cp, or be
// given another one under its name; a sticky one (/tmp) only lets others remove what they own,
// so it may be on the way, as long as what the way takes in it is root's or the user's, but not
// be the entry itself, where anyone may create a cp.
bool trusted_owner(const struct stat& s) {
  return s.st_uid == 0 || s.st_uid == ::geteuid();
}
bool trusted_on_the_way(const struct stat& s) {
  if (!trusted_owner(s)) return false;
  if (S_ISLNK(s.st_mode)) return true;  // a link's own mode means nothing
  return (s.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (s.st_mode & S_ISVTX) != 0;
}
bool trusted_at_the_end(const struct stat& s) {
  return trusted_owner(s) && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// lstat's answers while one PATH is judged. The entries share the directories at their start (/,
// /usr, the user's home), and each is looked at once. Nobody but root and the user can change a
// verdict between two looks (see copy_files), so the first answer stands for the whole judging.
class Looks {
 public:
  // As lstat: false with errno set when it fails.
  bool at(const std::string& path, struct stat& s) {
    auto [look, added] = seen_.try_emplace(path);
    if (added) look->second.error = ::lstat(path.c_str(), &look->second.status) == 0 ? 0 : errno;
    s = look->second.status;
    errno = look->second.error;
    return look->second.error == 0;
  }

 private:
  struct Look {
    struct stat status {};
    int error = 0;
  };
  std::map<std::string, Look> seen_;
};

// The walk from / to a PATH entry, one directory at a time, each link on the way followed by hand
// so that the directories holding links are looked at too. The entry's verdict is that of the
// directory the walk ends in: a directory that is not there holds no cp, and is kept when only
// root and the user could make it there.
class EntryWalk {
 public:
  EntryWalk(std::string_view entry, Looks& looks) : looks_(looks) { push(entry); }

  // Whether only root and the user may add to the directory the entry names, or could make it,
  // and may change every directory on the way to it.
  bool trusted() {
    if (!at_root()) return false;
    while (!ahead_.empty()) {
      const std::string part = std::move(ahead_.back());
      ahead_.pop_back();
      switch (part == ".." ? up() : down(part)) {
        case Step::kOn:
          break;
        case Step::kMissing:
          return closed_;
        case Step::kRefused:
          return false;
      }
    }
    // Where a link to "." or "/", or a "..", ends the walk, the entry is the directory reached.
    return closed_;
  }

 private:
  enum class Step { kOn, kMissing, kRefused };

  // The components of `path` still to walk, the next one last.
  void push(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    ahead_.insert(ahead_.end(), parts.rbegin(), parts.rend());
  }

  bool at_root() {
    current_.clear();
    struct stat s {};
    if (!looks_.at("/", s) || !trusted_on_the_way(s)) return false;
    closed_ = trusted_at_the_end(s);
    return true;
  }

  // "..": back to a directory the walk has already judged on the way.
  Step up() {
    current_ = current_.substr(0, current_.rfind('/'));
    struct stat s {};
    if (!looks_.at(current_.empty() ? "/" : current_, s)) return Step::kRefused;
    closed_ = trusted_at_the_end(s);
    return Step::kOn;
  }

  Step down(const std::string& part) {
    const std::string next = current_ + "/" + part;
    struct stat s {};
    if (!looks_.at(next, s) || !(S_ISDIR(s.st_mode) || S_ISLNK(s.st_mode))) {
      return Step::kMissing;
    }
    if (S_ISLNK(s.st_mode)) return follow(next, s);
    if (!(ahead_.empty() ? trusted_at_the_end(s) : trusted_on_the_way(s))) return Step::kRefused;
    closed_ = trusted_at_the_end(s);
    current_ = next;
    return Step::kOn;
  }

  // The link `link`, found with status `s`: what it points to is walked next, from / when absolute.
  Step follow(const std::string& link, const struct stat& s) {
    if (!trusted_on_the_way(s) || ++links_ > 40) return Step::kRefused;
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return Step::kRefused;
    const std::string_view to(target, static_cast<std::size_t>(length));
    if (to.front() == '/' && !at_root()) return Step::kRefused;
    push(to);
    return Step::kOn;
  }

  Looks& looks_;
  std::vector<std::string> ahead_;  // components still to walk, the next one last
  std::string current_;             // the directory reached so far, links resolved; "" is /
  bool closed_ = false;             // whether only root and the user may add to `current_`
  int links_ = 0;
};

// Whether the PATH entry `entry` may be used for cp.
enum class EntryVerdict { kTrusted, kUntrusted };
EntryVerdict judge_entry(const std::string& entry, Looks& looks) {
  if (entry.empty() || entry.front() != '/') return EntryVerdict::kUntrusted;
  return EntryWalk(entry, looks).trusted() ? EntryVerdict::kTrusted : EntryVerdict::kUntrusted;
}

// Whether the cp a trusted PATH entry holds, if any, is as closed as the entry: a cp file others
// may write, or a link to one or into a directory they may write, is theirs to replace with a
// command of their own. No cp there is fine: only root and the user could add one.
bool cp_trusted(const std::string& entry, Looks& looks) {
  std::string name = entry + "/cp";
  for (int links = 0; links <= 40; ++links) {
    struct stat s {};
    if (!looks.at(name, s)) return errno == ENOENT;
    if (!S_ISLNK(s.st_mode)) return trusted_at_the_end(s);
    char target[4096];
    const ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    const std::string to(target, static_cast<std::size_t>(length));
    name = to.front() == '/' ? to : name.substr(0, name.rfind('/')) + "/" + to;
    const std::size_t slash = name.rfind('/');
    if (judge_entry(slash == 0 ? "/" : name.substr(0, slash), looks) != EntryVerdict::kTrusted) {
      return false;
    }
  }
  return false;
}

// PATH as the copy command gets it: only absolute entries that nobody but root and this user can
// write, parents included. An empty or relative entry would find a command in the database
// directory, which others may write; so would a directory others may write. `dropped` gets the
// entries left out for that.
std::string safe_path(const char* path, std::vector<std::string>* dropped = nullptr) {
  constexpr char kFallback[] = "/usr/bin:/bin";
  if (path == nullptr) return kFallback;
  std::string kept;
  Looks looks;
  for (const std::string& entry : path_entries(path, ':')) {
    if (judge_entry(entry, looks) == EntryVerdict::kTrusted && cp_trusted(entry, looks)) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    } else if (dropped) {
      dropped->push_back(entry);
    }
  }
  return kept.empty() ? kFallback : kept;
}

// PATH as judged once in this process, for the PATH it was judged from: the run's survey asks
// where cp is before the copies start, and the copies get the same verdict rather than a second
// walk. Judging again would catch nothing more, for the reason copy_files judges once for the
// three copies; a PATH set anew is judged anew.
struct JudgedPath {
  std::optional<std::string> from;  // nothing: PATH unset
  std::string kept;
  std::vector<std::string> left_out;
};

const JudgedPath& judged_path() {
  static std::optional<JudgedPath> judged;
  const char* path = ::getenv("PATH");
  const std::optional<std::string> from = path ? std::optional<std::string>(path) : std::nullopt;
  if (!judged || judged->from != from) {
    JudgedPath fresh;
    fresh.from = from;
    fresh.kept = safe_path(path, &fresh.left_out);
    judged = std::move(fresh);
  }
  return *judged;
}

}  // namespace

// Our environment with PATH made safe.
CopyStart copy_start() {
  CopyStart start;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    if (std::string_view(*variable).rfind("PATH=", 0) != 0) {
      start.environment.emplace_back(*variable);
    }
  }
  start.environment.push_back("PATH=" + judged_path().kept);
  return start;
}

CopyPath copy_command_path() {
  CopyPath judged;
  judged.left_out = judged_path().left_out;
  for (const std::string& entry : path_entries(judged_path().kept, ':')) {
    const std::string candidate = entry + "/cp";
    if (::access(candidate.c_str(), X_OK) == 0) {
      judged.cp = candidate;
      break;
    }
  }
  return judged;
}

}  // namespace zedero::platform
