// The program's exit statuses.
#pragma once

namespace zedero::exit_status {

inline constexpr int kNormal = 0;
// A failure; the line on standard error says which, and ZE-DERO.ERR holds it (unless another
// run was working in the directory: the log is then that run's). Also --help or --version whose
// output could not be written.
inline constexpr int kFailure = 1;
// Wrong usage, a directory that cannot be entered, or a failure that could not even be recorded
// or cleaned up after: standard error says why.
inline constexpr int kTrouble = 2;

}  // namespace zedero::exit_status
