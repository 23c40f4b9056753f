// The order test and the sort: whether the titles are in order, and the order they are put in.
#pragma once

#include <vector>

#include "data/file_layouts.h"
#include "run/survey/file_set.h"

namespace zedero {

// Per sorted position (index 0 is position 1): the title and the review's old record number.
struct SortTable {
  std::vector<TitleKey> keys;
  std::vector<int> old_numbers;
};

// Whether the review whose title starts with `first` is marked for deletion: a rewrite drops it.
inline bool marked_for_deletion(char first) {
  return first == data::kDeletionMark;
}
inline bool marked_for_deletion(const TitleKey& title) {
  return marked_for_deletion(title[0]);
}

// Puts the table into ascending title order, each title with its old number. The sort is stable:
// titles that compare equal keep the order they had. Returns whether anything moved, which is
// exactly when some title is greater than the one after it; a table already in order is only
// looked through once.
bool sort_titles(SortTable& table);

}  // namespace zedero
