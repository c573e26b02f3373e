/*
 * Holds the counters of one piece of work and calls the observer after every change, so the
 * observer reads the new state through the accessors.
 */
#include "device/progress.h"

#include <algorithm>

namespace caspira {

void Progress::Tell(Change change) {
  if (observer_) observer_(*this, change);
}

void Progress::Start(std::string title, std::int32_t total, std::string caption) {
  title_ = std::move(title);
  total_ = total;
  done_ = 0;
  // Start opens phase 1 over the whole total; each Phase then moves the phase start to the count
  // so far.
  phase_ = 1;
  phaseStart_ = 0;
  phaseSteps_ = total;
  caption_ = std::move(caption);
  running_ = true;
  Tell(Change::Started);
}

void Progress::Phase(std::string caption, std::int32_t steps) {
  caption_ = std::move(caption);
  ++phase_;
  phaseStart_ = done_;
  phaseSteps_ = steps;
  Tell(Change::Phase);
}

void Progress::Step() {
  ++done_;
  Tell(Change::Step);
}

void Progress::Checkpoint(std::optional<std::string> status) {
  checkpointStatus_ = std::move(status);
  if (checkpointStatus_) status_ = checkpointStatus_;
  Tell(Change::Checkpoint);
  // The checkpoint's own status is visible only during the observer call, while Status keeps the
  // last one given.
  checkpointStatus_.reset();
}

void Progress::Finish() {
  running_ = false;
  Tell(Change::Finished);
}

void Progress::Reset(std::string caption) {
  caption_ = std::move(caption);
  done_ = 0;
  phase_ = 0;
  Tell(Change::Reset);
}

int Progress::Percent() const {
  if (total_ <= 0) return 0;
  // Example: 3 done of 8 gives 300 / 8 = 37; the 64-bit product cannot overflow.
  return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{done_} * 100 / total_, 0, 100));
}

}  // namespace caspira
