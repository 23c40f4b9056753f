// The yardstick for bench/run.sh: the least program that leaves what ze-dero leaves and gives the
// same guarantees with the same kind of I/O, so that ze-dero's time is judged against the work
// itself rather than against a copy that promises nothing. Run in the database directory.
//
// In order: map the three data files and read the latest list; sort the titles; write each
// temporary in one write and fsync it; fsync the directory; write and fsync a commit record;
// fsync the directory; for each data file run `exec cp X.TMP X.BVX` through /bin/sh, compare it
// with its temporary and fsync it (with --copies-at-once: start the three commands together, wait
// for all, then compare and fsync each: the floor of a run that copies concurrently); write the
// renumbered latest list in one write and fsync it; remove the temporaries, fsync the directory,
// remove the record, fsync the directory. Every call is checked: any failure ends it with status 1.
//
// It uses the names in upper case only and does nothing for an empty review file; the
// benchmark's databases need no more.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The CRC-32 that ze-dero is built with: the same checksums cost the same.
#ifdef ZE_DERO_HAS_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kReviewLength = 691;
constexpr std::size_t kIndexLength = 10;
constexpr std::size_t kTitleLength = 64;
constexpr std::size_t kLatestLength = 63;
constexpr std::size_t kLatestText = 58;
constexpr std::size_t kLatestEntries = 10;
// The size of ze-dero's commit record for its three files when they are empty, and what each page
// of them adds; the suite checks that the two agree.
constexpr std::size_t kCommitRecordLength = YARDSTICK_RECORD_LENGTH;
constexpr std::size_t kPage = 4096;

[[noreturn]] void fail(const char* what, const char* name, int error_number) {
  std::fprintf(stderr, "yardstick: %s %s: %s\n", what, name, std::strerror(error_number));
  std::exit(1);
}

[[noreturn]] void fail(const char* what, const char* name) {
  fail(what, name, errno);
}

void read_whole(int fd, char* buffer, std::size_t size, const char* name) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read", name);
    if (got == 0) fail("read", name, EIO);  // shorter than fstat said
    done += static_cast<std::size_t>(got);
  }
}

// One write call; a short one is a failure, as nothing here is written in two pieces.
void write_once(int fd, const char* buffer, std::size_t size, const char* name) {
  ssize_t put = ::pwrite(fd, buffer, size, 0);
  if (put < 0) fail("write", name);
  if (static_cast<std::size_t>(put) != size) fail("write", name, ENOSPC);
}

void sync_and_close(int fd, const char* name) {
  if (::fsync(fd) != 0) fail("fsync", name);
  if (::close(fd) != 0) fail("close", name);
}

void sync_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open", ".");
  sync_and_close(fd, ".");
}

void remove_file(const char* name) {
  if (::unlink(name) != 0) fail("remove", name);
}

void write_new_file(const char* name, const char* content, std::size_t size) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("create", name);
  write_once(fd, content, size, name);
  sync_and_close(fd, name);
}

// Mapped, not read: no copy of the file and no memory of our own to fault in.
const char* map_file(int fd, std::size_t length, const char* name) {
  if (length == 0) return nullptr;
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED) fail("map", name);
  return static_cast<const char*>(at);
}

void unmap_file(const char* at, std::size_t length, const char* name) {
  if (length != 0 && ::munmap(const_cast<char*>(at), length) != 0) fail("unmap", name);
}

std::uint32_t crc_of(const char* data, std::size_t size) {
#ifdef ZE_DERO_HAS_LIBDEFLATE
  return libdeflate_crc32(0, data, size);
#else
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), size));
#endif
}

struct DataFile {
  const char* name;
  const char* temporary;
  std::size_t record_length;
  struct stat identity = {};
  const char* mapped = nullptr;
  std::size_t whole_records = 0;  // records wholly in the file
  std::vector<char> tail = {};    // the records past those, what lies past the end as spaces
  std::size_t new_length = 0;
  std::uint32_t crc = 0;
  std::vector<std::uint32_t> page_crcs = {};  // of the old contents, 4096 bytes a page

  const char* record(std::size_t i) const {
    return i < whole_records ? mapped + i * record_length
                             : tail.data() + (i - whole_records) * record_length;
  }
};

void load(DataFile& file, std::size_t count) {
  int fd = ::open(file.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", file.name);
  if (::fstat(fd, &file.identity) != 0) fail("stat", file.name);
  const auto length = static_cast<std::size_t>(file.identity.st_size);
  file.whole_records = std::min(count, length / file.record_length);
  file.mapped = map_file(fd, length, file.name);
  const std::size_t whole_bytes = file.whole_records * file.record_length;
  file.tail.assign((count - file.whole_records) * file.record_length, ' ');
  const std::size_t partial = std::min(length - whole_bytes, file.tail.size());
  if (partial != 0) std::memcpy(file.tail.data(), file.mapped + whole_bytes, partial);
  if (::close(fd) != 0) fail("close", file.name);
}

// `exec cp` through /bin/sh, as the program replaces its files, with nothing of ours inherited.
pid_t start_copy(const DataFile& file) {
  const std::string command = std::string("exec cp '") + file.temporary + "' '" + file.name + "'";
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) fail("spawn", file.name, e);
  for (int fd = 0; fd <= 2; ++fd) {
    int e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (e != 0) fail("spawn", file.name, e);
  }
  const char* arguments[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t child = -1;
  int e = posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(arguments),
                      environ);
  if (e != 0) fail("spawn", file.name, e);
  if (int d = posix_spawn_file_actions_destroy(&actions); d != 0) fail("spawn", file.name, d);
  return child;
}

void wait_for_copy(pid_t child, const DataFile& file) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait", file.name);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("cp to", file.name, EIO);
}

// The data file must equal its temporary before the temporary may go.
void verify_and_sync(const DataFile& file) {
  int copy_fd = ::open(file.name, O_RDONLY | O_CLOEXEC);
  if (copy_fd < 0) fail("open", file.name);
  int temporary_fd = ::open(file.temporary, O_RDONLY | O_CLOEXEC);
  if (temporary_fd < 0) fail("open", file.temporary);
  struct stat copy_status, temporary_status;
  if (::fstat(copy_fd, &copy_status) != 0) fail("stat", file.name);
  if (::fstat(temporary_fd, &temporary_status) != 0) fail("stat", file.temporary);
  const auto length = static_cast<std::size_t>(temporary_status.st_size);
  if (length != file.new_length || copy_status.st_size != temporary_status.st_size) {
    fail("verify", file.name, EIO);
  }
  const char* copy = map_file(copy_fd, length, file.name);
  const char* temporary = map_file(temporary_fd, length, file.temporary);
  if (length != 0 && std::memcmp(copy, temporary, length) != 0) fail("verify", file.name, EIO);
  unmap_file(copy, length, file.name);
  unmap_file(temporary, length, file.temporary);
  if (::close(temporary_fd) != 0) fail("close", file.temporary);
  sync_and_close(copy_fd, file.name);
}

std::size_t field_number(const char* field) {
  std::size_t i = 0;
  while (i < 5 && field[i] == ' ') ++i;
  bool negative = false;
  if (i < 5 && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  std::size_t value = 0;
  while (i < 5 && field[i] >= '0' && field[i] <= '9') {
    value = value * 10 + static_cast<std::size_t>(field[i++] - '0');
  }
  return negative ? 0 : value;  // no review has a number below 1
}

template <typename T>
char* put(char* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

}  // namespace

int main(int argc, char** argv) {
  const bool at_once = argc == 2 && std::strcmp(argv[1], "--copies-at-once") == 0;
  if (argc > 1 && !at_once) {
    std::fprintf(stderr, "usage: yardstick [--copies-at-once]\n");
    return 2;
  }
  DataFile files[3] = {{"REVIEW.BVX", "REVIEW.TMP", kReviewLength},
                       {"INDEX.BVX", "INDEX.TMP", kIndexLength},
                       {"TITLE.BVX", "TITLE.TMP", kTitleLength}};
  const DataFile& reviews = files[0];
  const DataFile& titles = files[2];

  struct stat review_status;
  if (::stat(reviews.name, &review_status) != 0) fail("stat", reviews.name);
  const auto review_bytes = static_cast<std::size_t>(review_status.st_size);
  const std::size_t count = (review_bytes + kReviewLength / 2) / kReviewLength;
  if (count == 0) return 0;
  for (DataFile& file : files) load(file, count);

  // Stable: equal titles keep their order. Titles in order mean nothing to write.
  auto title = [&](std::uint32_t i) { return titles.record(i); };
  bool in_order = true;
  for (std::uint32_t i = 1; i < count && in_order; ++i) {
    in_order = std::memcmp(title(i - 1), title(i), kTitleLength) <= 0;
  }
  if (in_order) return 0;
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(title(a), title(b), kTitleLength) < 0;
  });

  // new_number[old - 1]: the review's record number after the rewrite, 0 when it is dropped.
  std::vector<std::size_t> new_number(count, 0);
  std::size_t kept = 0;
  for (std::uint32_t i : order) {
    if (*title(i) != ',') new_number[i] = ++kept;
  }

  // The latest list, entries 1 to 10. A missing one is created empty when the rest is
  // written, as the program does.
  std::vector<char> latest_before, latest_after;
  int latest_fd = ::open("LATEST.BVX", O_RDWR | O_CLOEXEC);
  if (latest_fd < 0 && errno != ENOENT) fail("open", "LATEST.BVX");
  struct stat latest_status = {};
  if (latest_fd >= 0 && ::fstat(latest_fd, &latest_status) != 0) fail("stat", "LATEST.BVX");
  const auto latest_length = static_cast<std::size_t>(latest_status.st_size);
  latest_before.resize(std::min(latest_length, kLatestEntries * kLatestLength));
  read_whole(latest_fd, latest_before.data(), latest_before.size(), "LATEST.BVX");
  latest_after = latest_before;
  for (std::size_t start = 0; start < latest_before.size(); start += kLatestLength) {
    char entry[kLatestLength];
    std::memset(entry, ' ', sizeof entry);
    const std::size_t present = std::min(kLatestLength, latest_before.size() - start);
    std::memcpy(entry, latest_before.data() + start, present);
    const std::size_t v = field_number(entry + kLatestText);
    if (v < 1 || v > count) continue;
    // " " and the digits, right-aligned: the same as plain right-aligning up to 5000 reviews.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%5zu", new_number[v - 1]);
    std::memcpy(entry + kLatestText, digits, 5);
    // A renumbered partial last entry is written whole.
    if (latest_after.size() < start + kLatestLength) latest_after.resize(start + kLatestLength);
    std::memcpy(latest_after.data() + start, entry, kLatestLength);
  }

  // The new file set, gathered in one buffer a file at a time, then its names, then the commit
  // record that vouches for them.
  // Left uninitialised: every byte written out is copied in first.
  auto gathered = std::make_unique_for_overwrite<char[]>(kept * kReviewLength);
  for (DataFile& file : files) {
    char* to = gathered.get();
    for (std::uint32_t i : order) {
      if (new_number[i] == 0) continue;
      std::memcpy(to, file.record(i), file.record_length);
      to += file.record_length;
    }
    file.new_length = kept * file.record_length;
    file.crc = crc_of(gathered.get(), file.new_length);
    // The old contents page by page, for the commit record.
    const auto old_length = static_cast<std::size_t>(file.identity.st_size);
    for (std::size_t page = 0; page < old_length; page += kPage) {
      file.page_crcs.push_back(crc_of(file.mapped + page, std::min(kPage, old_length - page)));
    }
    write_new_file(file.temporary, gathered.get(), file.new_length);
    unmap_file(file.mapped, static_cast<std::size_t>(file.identity.st_size), file.name);
  }
  sync_directory();
  std::size_t record_length = kCommitRecordLength;
  for (const DataFile& file : files) record_length += 8 * file.page_crcs.size();
  std::vector<char> record_bytes(record_length);
  char* record = record_bytes.data();
  char* at = record;
  for (const DataFile& file : files) {
    at = put(at, static_cast<std::uint64_t>(file.new_length));
    at = put(at, file.crc);
    at = put(at, static_cast<std::uint64_t>(file.identity.st_dev));
    at = put(at, static_cast<std::uint64_t>(file.identity.st_ino));
    for (std::uint32_t crc : file.page_crcs) at = put(at, static_cast<std::uint64_t>(crc));
  }
  at = put(at, static_cast<std::uint64_t>(latest_length));
  at = put(at, static_cast<std::uint16_t>(latest_before.size()));
  at = std::copy(latest_before.begin(), latest_before.end(), at);
  at = put(at, static_cast<std::uint16_t>(latest_after.size()));
  std::copy(latest_after.begin(), latest_after.end(), at);
  put(record + record_length - 4, crc_of(record, record_length - 4));
  write_new_file("ZE-DERO.JNL", record, record_length);
  sync_directory();

  if (at_once) {
    pid_t children[3];
    for (std::size_t i = 0; i < 3; ++i) children[i] = start_copy(files[i]);
    for (std::size_t i = 0; i < 3; ++i) wait_for_copy(children[i], files[i]);
    for (const DataFile& file : files) verify_and_sync(file);
  } else {
    for (const DataFile& file : files) {
      wait_for_copy(start_copy(file), file);
      verify_and_sync(file);
    }
  }
  if (latest_fd < 0) {
    latest_fd = ::open("LATEST.BVX", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (latest_fd < 0) fail("create", "LATEST.BVX");
    sync_and_close(latest_fd, "LATEST.BVX");
  } else if (latest_after != latest_before) {
    write_once(latest_fd, latest_after.data(), latest_after.size(), "LATEST.BVX");
    sync_and_close(latest_fd, "LATEST.BVX");
  } else if (::close(latest_fd) != 0) {
    fail("close", "LATEST.BVX");
  }

  for (const DataFile& file : files) remove_file(file.temporary);
  sync_directory();
  remove_file("ZE-DERO.JNL");
  sync_directory();
  return 0;
}
