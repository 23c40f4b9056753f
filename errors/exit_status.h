// The program's exit statuses.
#pragma once

namespace zedero::exit_status {

inline constexpr int kNormal = 0;
// A failure; the line on standard error says which, and ZE-DERO.ERR holds it (unless another
// run was working in the directory: the log is then that run's).
inline constexpr int kFailure = 1;
// Wrong usage, or a failure that could not even be recorded: standard error says why.
inline constexpr int kTrouble = 2;

}  // namespace zedero::exit_status
