// Writes the file set out again in title order without the reviews marked deleted, and puts the
// result in place of the data files.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Steps 880, 900, 940, 980: the temporaries receive the kept reviews in sorted order.
void write_temporaries(RunState& state);

// Step 881: closes everything, renumbers the latest list, copies each temporary over its data
// file, checks that each data file now equals its temporary on disk, and deletes the
// temporaries.
void replace_data_files(RunState& state);

inline void run_file_set_rewrite(RunState& state) {
  write_temporaries(state);
  replace_data_files(state);
}

}  // namespace zedero
