/*
 * Matches names to directory entries without regard to ASCII case, and words the failures for
 * names that clash or are taken. A Listing scans the directory once, when it is built, and answers
 * each search from that snapshot, so later changes do not show in it. find_on_disk builds a new
 * one per call: current, but at the cost of a scan.
 */
#include "platform/file_names.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {
namespace {

// Only a to z change, whatever the locale; bytes beyond ASCII must match exactly.
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string upper_case_name(std::string_view name) {
  std::string result(name);
  for (char& c : result) c = upper(c);
  return result;
}

namespace {

std::optional<std::string> find_in(const std::vector<std::string>& entries, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& entry : entries) {
    if (!same_ignoring_case(entry, name)) continue;
    // A second match is refused even when one of the two is spelled exactly as asked.
    if (found) {
      // Sorted, so that the message does not depend on the scan's order: "a.dat" and "A.DAT"
      // always read "A.DAT and a.dat".
      const std::string& first = std::min(*found, entry);
      const std::string& second = std::max(*found, entry);
      throw Failure{code::kAmbiguousName, "find", upper_case_name(name), 0,
                    first + " and " + second + " both match; rename or remove one"};
    }
    found = entry;
  }
  return found;
}

}  // namespace

Failure second_name(const std::string& name, std::uint64_t links) {
  // Cut at the first dot: INDEX.BVX gives INDEX.NEW. Without a dot, find returns npos and the
  // whole name is kept.
  const std::string copy = name.substr(0, name.find('.')) + ".NEW";
  return Failure{code::kAmbiguousName, "", name, 0,
                 "has " + std::to_string(links) + " names; make it its own: cp -p " + name + " " +
                     copy + " && mv " + copy + " " + name};
}

Failure in_the_way(const std::string& name, const std::string& on_disk,
                   std::optional<FileKind> kind) {
  // The code is set directly, because code_for_errno would turn EEXIST into kPathAccess.
  return Failure{code::kInTheWay, "create", name, EEXIST, on_disk + " is " + in_the_way_text(kind)};
}

std::string in_the_way_text(std::optional<FileKind> kind) {
  std::string text = "in the way";
  // The kind is added only when known and not a regular file.
  if (kind && *kind != FileKind::kRegular) text += std::string(" (") + kind_name(*kind) + ")";
  return text;
}

Listing::Listing() : entries_(scan_directory()) {}

std::optional<std::string> Listing::find(std::string_view name) const {
  return find_in(entries_, name);
}

std::optional<std::string> find_on_disk(std::string_view name) {
  return Listing().find(name);
}

}  // namespace zedero::platform
