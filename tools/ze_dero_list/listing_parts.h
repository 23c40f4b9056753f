// What the parts of the listing share: its columns and the lines every part writes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "run/plan/plan.h"
#include "run/survey/survey.h"

namespace zedero::listing {

// The widths of the listing's columns: a file's name and length, a record or entry number, the
// number after the run.
inline constexpr std::size_t kNameColumn = 12;
inline constexpr std::size_t kLengthColumn = 10;
inline constexpr std::size_t kRecordColumn = 6;
inline constexpr std::size_t kEntryColumn = 5;
inline constexpr std::size_t kAfterColumn = 9;

std::string right(const std::string& text, std::size_t width);
std::string left(const std::string& text, std::size_t width);
// "1 review", "2 reviews".
std::string count_of(std::uint64_t count, const char* one, const char* many);
// "A", "A and B", "A, B and C".
std::string names_text(const std::vector<std::string>& names);
// What keeps `file` from being read (it has trouble), as its line says it.
std::string trouble_text(const FoundFile& file);
// One line of a file table: the name as found on disk, then its length, that it is missing, or
// what is wrong with it; then `remark`.
std::string file_line(const FoundFile& file, const std::string& remark);
// "fails with code 70 at step 851 and changes no data file: open INDEX.BVX: Permission denied"
std::string stop_text(const Stop& stop);

// The error log, what an earlier run left, and the copy command the copies use.
std::string render_log(const Survey& db);
std::string render_leftovers(const Survey& db, const Plan& plan);
std::string render_copy_command(const Survey& db, const Plan& plan);
// Where the next run creates files: whether the medium keeps the modes they are given, as the
// survey learnt it (look_at_medium) once the plan said it matters.
std::string render_medium(const Survey& db, const Plan& plan);

}  // namespace zedero::listing
