/*
 * Follows one rebuild or scan across status reads and turns its percent changes into a rate and a
 * time left. Observe starts over when the activity disappears, changes kind or disk, or its
 * percent falls, and it records the first and the latest percent change. Rate works from those two
 * points. Serialize and Parse carry the state as nine numbers from one run to the next.
 */
#include "raid/progress_estimate.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace caspira {

void ProgressEstimate::Observe(double seconds, const std::optional<ActivityView>& activity) {
  seenSeconds_ = seconds;
  const bool same = activity && activity_ && activity->scan == activity_->scan &&
                    activity->disk == activity_->disk && activity->percent >= activity_->percent;
  if (!same) {
    // The first sight of an activity says nothing of its pace: it may have run for hours.
    activity_ = activity;
    started_ = false;
    return;
  }
  // A repeated percent only updates the time last seen.
  if (activity->percent != activity_->percent) {
    // Timed from the first change seen, which is the start of a whole percent.
    if (!started_) {
      started_ = true;
      firstSeconds_ = seconds;
      firstPercent_ = activity->percent;
    }
    lastSeconds_ = seconds;
    lastPercent_ = activity->percent;
  }
  activity_ = activity;
}

std::optional<ProgressRate> ProgressEstimate::Rate() const {
  // The first change sets both points to the same values, so a rate needs a second, later change.
  if (!activity_ || !started_ || lastPercent_ <= firstPercent_ || lastSeconds_ <= firstSeconds_)
    return std::nullopt;
  ProgressRate rate;
  // For example, a change to 10% at 1000 s and to 20% at 2000 s give 0.01 % per second; at 20%,
  // that leaves 80 / 0.01 = 8000 s.
  rate.percentPerSecond = (lastPercent_ - firstPercent_) / (lastSeconds_ - firstSeconds_);
  const unsigned now = activity_->percent >= 100 ? 100 : activity_->percent;
  rate.secondsLeft = (100 - now) / rate.percentPerSecond;
  return rate;
}

std::string ProgressEstimate::Serialize() const {
  if (!activity_) return {};
  char line[200];
  // The fields are: scan, disk (0 for P0), percent, started, first seconds, first percent, last
  // seconds, last percent and seen seconds.
  std::snprintf(line, sizeof line, "%d %d %u %d %.3f %u %.3f %u %.3f", activity_->scan ? 1 : 0,
                activity_->disk == DiskPort::P0 ? 0 : 1, activity_->percent, started_ ? 1 : 0, firstSeconds_,
                firstPercent_, lastSeconds_, lastPercent_, seenSeconds_);
  return line;
}

std::optional<ProgressEstimate> ProgressEstimate::Parse(std::string_view line) {
  std::istringstream in{std::string(line)};
  int scan = 0, disk = 0, started = 0;
  ProgressEstimate estimate;
  ActivityView activity;
  if (!(in >> scan >> disk >> activity.percent >> started >> estimate.firstSeconds_ >>
        estimate.firstPercent_ >> estimate.lastSeconds_ >> estimate.lastPercent_ >> estimate.seenSeconds_))
    return std::nullopt;
  const auto finite = [](double v) { return std::isfinite(v); };
  // Flags outside 0..1, percents above 100 and non-finite times all reject the line.
  if (scan < 0 || scan > 1 || disk < 0 || disk > 1 || started < 0 || started > 1 || activity.percent > 100 ||
      estimate.firstPercent_ > 100 || estimate.lastPercent_ > 100 || !finite(estimate.firstSeconds_) ||
      !finite(estimate.lastSeconds_) || !finite(estimate.seenSeconds_))
    return std::nullopt;
  activity.scan = scan == 1;
  activity.disk = disk == 0 ? DiskPort::P0 : DiskPort::P1;
  estimate.activity_ = activity;
  estimate.started_ = started == 1;
  return estimate;
}

}  // namespace caspira
