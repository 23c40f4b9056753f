// When a file's times can tell a later write by another program, and when only its contents can.
#include <gtest/gtest.h>

#include <cstdint>

#include "data/commit_record.h"

namespace zedero::data {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kLook = 1'800'000'000 * kSecond + 500'000'000;  // a look at .5 s

FileIdentity modified_at(std::int64_t nanoseconds) {
  FileIdentity seen;
  seen.modified_seconds = nanoseconds / kSecond;
  seen.modified_nanoseconds = nanoseconds % kSecond;
  return seen;
}

struct RacyCase {
  const char* name;
  std::int64_t modified;    // nanoseconds since 1970
  std::int64_t resolution;  // of the file system
  bool tell;
};

class RacyTimes : public ::testing::TestWithParam<RacyCase> {};

TEST_P(RacyTimes, TellOnlyWhenOlderThanTheLookByMoreThanTheResolution) {
  EXPECT_EQ(times_tell_changes(modified_at(GetParam().modified), kLook, GetParam().resolution),
            GetParam().tell);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RacyTimes,
    ::testing::Values(
        RacyCase{"FineTimesAMomentBefore", kLook - 1, 0, true},
        RacyCase{"FineTimesAtTheLook", kLook, 0, false},
        RacyCase{"FineTimesAfterTheLook", kLook + kSecond, 0, false},
        RacyCase{"TwoSecondsWithinTheResolution", kLook - 3 * kSecond / 2, 2 * kSecond, false},
        RacyCase{"TwoSecondsJustAtTheResolution", kLook - 2 * kSecond, 2 * kSecond, false},
        RacyCase{"TwoSecondsBeyondTheResolution", kLook - 2 * kSecond - 1, 2 * kSecond, true},
        // No nanoseconds: a medium of whole seconds or coarser, whatever it claims.
        RacyCase{"WholeSecondOneSecondBefore", kLook - kSecond / 2 - kSecond, 0, false},
        RacyCase{"WholeSecondThreeSecondsBefore", kLook - kSecond / 2 - 3 * kSecond, 0, true},
        // Cut down to 2 s and stamped by a clock that may lag the look's by the resolution: a
        // write just after the look may still show the time cut down before it.
        RacyCase{"WholeSecondBehindALaggingClock", kLook - kSecond / 2 - 2 * kSecond, kSecond,
                 false},
        RacyCase{"WholeSecondBeyondALaggingClock", kLook - kSecond / 2 - 3 * kSecond, kSecond,
                 true},
        RacyCase{"AnotherMachinesTimesAnHourBefore", kLook - 3600 * kSecond,
                 platform::kTimesFromElsewhere, false}),
    [](const auto& racy) { return std::string(racy.param.name); });

}  // namespace
}  // namespace zedero::data
