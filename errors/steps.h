// The steps of a run: the numbered sections the error log names, each with what runs under it.
// A section called from elsewhere (the record copies) reports its own number.
#pragma once

namespace zedero::step {

// Arming the trap, reading the arguments, the opening screen, the directory lock, the check that
// no two names in the directory match one file.
inline constexpr int kStart = 0;
// Finishing the replacement of an interrupted run from its commit record, or clearing what a run
// left before its commit point.
inline constexpr int kRecovery = 845;
// Opening REVIEW.BVX, the record count, the empty-file case.
inline constexpr int kOpenReviews = 850;
inline constexpr int kOpenIndex = 851;
inline constexpr int kOpenTitles = 852;
// Loading the titles and sorting them.
inline constexpr int kSort = 860;
// The end of the sort.
inline constexpr int kSortEnd = 870;
// The decision whether anything is to be written.
inline constexpr int kDecide = 875;
// Creating the temporaries, the writing loop apart from the record copies, flushing them.
inline constexpr int kWriteTemporaries = 880;
// Reading the latest list and working out its renumbering, the check that no other program
// changed the database, the commit record, the copies over the data files and their check, the
// latest list's write, removing the temporaries and the record.
inline constexpr int kReplace = 881;
// The move to the next latest entry.
inline constexpr int kNextLatest = 884;
// The final close and screen clear.
inline constexpr int kEnd = 890;
// Copying a review, an index or a title record into its temporary, the write included.
inline constexpr int kCopyReview = 900;
inline constexpr int kCopyIndex = 940;
inline constexpr int kCopyTitle = 980;

}  // namespace zedero::step
