#include "data/file_contents.h"

#include <algorithm>

namespace zedero::data {
namespace {

// Files are read this much at a time: a whole number of pages.
constexpr std::size_t kChunk = 16 * kPageSize;

// Fills `into` from `offset` on; it is shortened to what the file holds.
std::size_t read_into(platform::File& file, std::string& into, std::uint64_t offset) {
  const std::size_t got = file.read_at(into.data(), into.size(), offset);
  into.resize(got);
  return got;
}

bool all_zeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Whether one page of the data file, `page` bytes at `offset`, is one a cut-off copy can leave.
// `temporary_page` is what the temporary holds there.
bool page_fits(std::string_view page, std::uint64_t offset, std::string_view temporary_page,
               const Seal& sealed, const Old& old) {
  // The temporary's bytes as far as they were written, and nothing after them: a page written in
  // part, or not at all, where the file's length got further than its data.
  std::size_t same = 0;
  while (same < page.size() && same < temporary_page.size() && page[same] == temporary_page[same]) {
    ++same;
  }
  if (all_zeros(page.substr(same))) return true;
  const std::uint64_t index = offset / kPageSize;
  if (index < old.pages.checksums.size()) {
    const std::uint64_t old_size = std::min<std::uint64_t>(kPageSize, old.pages.length - offset);
    if (old_size == page.size() && extend_checksum(0, page) == old.pages.checksums[index]) {
      return true;
    }
  }
  // The page where the temporary ends: its end, then what the old file or nothing left after it.
  if (offset < sealed.length && sealed.length < offset + page.size()) {
    const auto head = static_cast<std::size_t>(sealed.length - offset);
    const std::string_view tail = page.substr(head);
    if (page.substr(0, head) != temporary_page.substr(0, head)) return false;
    const std::uint64_t page_end = (index + 1) * kPageSize;
    return tail.size() == std::min(page_end, old.pages.length) - sealed.length &&
           extend_checksum(0, tail) == old.tail;
  }
  return false;
}

}  // namespace

std::string read_start(platform::File& file, std::uint64_t limit) {
  const std::uint64_t length = std::min(file.status().length, limit);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  read_into(file, bytes, 0);
  return bytes;
}

namespace {

// The whole of `file`, a chunk at a time, added to a Seal or to Pages.
template <typename Sum>
Sum sum_of(platform::File& file) {
  Sum sum;
  std::string chunk;
  do {
    chunk.resize(kChunk);
    read_into(file, chunk, sum.length);
    sum.add(chunk);
  } while (chunk.size() == kChunk);
  return sum;
}

}  // namespace

Seal seal_of(platform::File& file) {
  return sum_of<Seal>(file);
}

Pages pages_of(platform::File& file) {
  return sum_of<Pages>(file);
}

bool same_contents(platform::File& a, platform::File& b, std::uint64_t length) {
  if (a.status().length != length || b.status().length != length) return false;
  std::string from_a;
  std::string from_b;
  for (std::uint64_t at = 0; at < length; at += kChunk) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
    from_a.resize(wanted);
    from_b.resize(wanted);
    if (read_into(a, from_a, at) != wanted || read_into(b, from_b, at) != wanted ||
        from_a != from_b) {
      return false;
    }
  }
  return true;
}

bool holds(platform::File& file, const Pages& pages) {
  return file.status().length == pages.length && pages_of(file) == pages;
}

CopyState copy_state(platform::File& data_file, const Seal& sealed) {
  if (data_file.status().length != sealed.length) return CopyState::kOther;
  return seal_of(data_file) == sealed ? CopyState::kDone : CopyState::kOther;
}

std::uint32_t tail_checksum(platform::File& file, std::uint64_t from) {
  const std::uint64_t page_end = (from / kPageSize + 1) * kPageSize;
  std::string tail(static_cast<std::size_t>(page_end - from), '\0');
  read_into(file, tail, from);
  return extend_checksum(0, tail);
}

CopyState copy_state(platform::File& data_file, platform::File& temporary, const Seal& sealed,
                     const Old& before) {
  const std::uint64_t length = data_file.status().length;
  if (length > std::max(sealed.length, before.pages.length)) return CopyState::kOther;
  Seal seal;
  bool fits = true;
  std::string chunk;
  std::string from_temporary;
  for (std::uint64_t at = 0; at < length; at += kChunk) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at)));
    if (read_into(data_file, chunk, at) == 0) break;
    from_temporary.resize(chunk.size());
    read_into(temporary, from_temporary, at);
    seal.add(chunk);
    for (std::size_t page = 0; fits && page < chunk.size(); page += kPageSize) {
      const std::string_view view = std::string_view(chunk).substr(page, kPageSize);
      const std::string_view temporary_view =
          page < from_temporary.size() ? std::string_view(from_temporary).substr(page, kPageSize)
                                       : std::string_view();
      fits = page_fits(view, at + page, temporary_view, sealed, before);
    }
  }
  if (seal == sealed) return CopyState::kDone;
  return fits ? CopyState::kOnTheWay : CopyState::kOther;
}

}  // namespace zedero::data
