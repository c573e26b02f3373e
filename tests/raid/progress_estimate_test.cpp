// The rate and time left of a rebuild or scan, from the percents of successive reads.
#include "raid/progress_estimate.h"

#include <gtest/gtest.h>

#include <vector>

namespace caspira {
namespace {

struct Read {
  double seconds;
  std::optional<ActivityView> activity;
};

ActivityView Rebuild(unsigned percent, DiskPort disk = DiskPort::P1) {
  return {false, disk, percent};
}
ActivityView Scan(unsigned percent) {
  return {true, DiskPort::P0, percent};
}

TEST(ProgressEstimate, RateAndTimeLeftFollowTheReads) {
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::optional<double> percentPerSecond;  // none: no estimate yet
    double secondsLeft;
  } cases[] = {
      {"one read says nothing", {{0, Rebuild(35)}}, std::nullopt, 0},
      {"the same percent again", {{0, Rebuild(35)}, {4, Rebuild(35)}}, std::nullopt, 0},
      // The first change only marks where a whole percent began.
      {"one change", {{0, Rebuild(35)}, {4, Rebuild(36)}}, std::nullopt, 0},
      {"a percent every 8 s",
       {{0, Rebuild(35)}, {4, Rebuild(36)}, {8, Rebuild(36)}, {12, Rebuild(37)}},
       0.125,
       63 / 0.125},
      {"reads that repeat a percent change nothing",
       {{0, Scan(10)}, {4, Scan(11)}, {8, Scan(11)}, {12, Scan(11)}, {24, Scan(13)}},
       0.1,
       870},
      {"nothing runs",
       {{0, Rebuild(35)}, {4, Rebuild(36)}, {12, Rebuild(37)}, {16, std::nullopt}},
       std::nullopt,
       0},
      // Another activity, or a percent that went back, is a new start.
      {"a scan after a rebuild",
       {{0, Rebuild(35)}, {4, Rebuild(36)}, {12, Rebuild(37)}, {16, Scan(40)}},
       std::nullopt,
       0},
      {"another disk",
       {{0, Rebuild(35)}, {4, Rebuild(36)}, {12, Rebuild(37)}, {16, Rebuild(38, DiskPort::P0)}},
       std::nullopt,
       0},
      {"a restart",
       {{0, Rebuild(35)}, {4, Rebuild(36)}, {12, Rebuild(37)}, {16, Rebuild(2)}, {20, Rebuild(3)}},
       std::nullopt,
       0},
      {"at its end", {{0, Rebuild(98)}, {10, Rebuild(99)}, {20, Rebuild(100)}}, 0.1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressEstimate estimate;
    for (const Read& read : c.reads) estimate.Observe(read.seconds, read.activity);
    const auto rate = estimate.Rate();
    ASSERT_EQ(rate.has_value(), c.percentPerSecond.has_value());
    if (!rate) continue;
    EXPECT_DOUBLE_EQ(rate->percentPerSecond, *c.percentPerSecond);
    EXPECT_NEAR(rate->secondsLeft, c.secondsLeft, 1e-9);
  }
}

}  // namespace
}  // namespace caspira
