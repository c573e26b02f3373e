#include "raid/progress_estimate.h"

namespace caspira {

void ProgressEstimate::Observe(double seconds, const std::optional<ActivityView>& activity) {
  const bool same = activity && activity_ && activity->scan == activity_->scan &&
                    activity->disk == activity_->disk && activity->percent >= activity_->percent;
  if (!same) {
    // The first sight of an activity says nothing of its pace: it may have run for hours.
    activity_ = activity;
    started_ = false;
    return;
  }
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
  if (!activity_ || !started_ || lastPercent_ <= firstPercent_ || lastSeconds_ <= firstSeconds_)
    return std::nullopt;
  ProgressRate rate;
  rate.percentPerSecond = (lastPercent_ - firstPercent_) / (lastSeconds_ - firstSeconds_);
  const unsigned now = activity_->percent >= 100 ? 100 : activity_->percent;
  rate.secondsLeft = (100 - now) / rate.percentPerSecond;
  return rate;
}

}  // namespace caspira
