// How fast a rebuild or a scan goes and when it will be done, from the percent the controller
// reports over successive status reads, as mdadm estimates a resync from its progress.
//
// The controller reports whole percents only, so the rate is taken from the first percent
// seen change in this activity to the latest: over a long rebuild that settles within a few
// reads, and a read that repeats a percent changes nothing. A new activity (another kind,
// another disk, or a percent that went back) starts the estimate again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "raid/status_view.h"

namespace caspira {

struct ProgressRate {
  double percentPerSecond = 0;
  double secondsLeft = 0;
};

class ProgressEstimate {
 public:
  // A status read at `seconds` (any steady clock) and what ran then.
  void Observe(double seconds, const std::optional<ActivityView>& activity);
  // Known once the percent has moved since the activity was first seen.
  std::optional<ProgressRate> Rate() const;

  // The estimate as one line of numbers, for a later run to go on from (caspira-cli status
  // reads once per run; the rate comes from the runs before). Parse gives nothing for a
  // line that is not one.
  std::string Serialize() const;
  static std::optional<ProgressEstimate> Parse(std::string_view line);
  // When it last saw a read (the clock of Observe).
  double LastSeen() const { return seenSeconds_; }

 private:
  std::optional<ActivityView> activity_;
  double firstSeconds_ = 0;    // when the percent first changed in this activity
  unsigned firstPercent_ = 0;  // to what
  bool started_ = false;       // a change has been seen
  double lastSeconds_ = 0;
  unsigned lastPercent_ = 0;
  double seenSeconds_ = 0;
};

}  // namespace caspira
