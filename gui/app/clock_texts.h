// Texts of the main window's clock labels.
#pragma once

#include <string>

#include "platform/clock.h"

namespace caspira {

// Timer3 rewrites the removal label each tick while it is hidden; once no drive is found, Timer3
// stops and the label keeps that last tick's time.
inline std::string StartTimeText(DateTime start) {
  return "GUI start Time : " + FormatDateTimeC(start);
}
inline std::string RemovedAtText(DateTime moment) {
  return "Drive removed at: " + FormatDateTimeC(moment);
}
inline std::string ElapsedText(DateTime start, DateTime now) {
  return "Time Elapsed " + FormatElapsed(now - start);
}
// The elapsed label's text before its first tick: zero time in ElapsedText's format.
inline constexpr const char* kElapsedDesignText = "Time Elapsed 0-00:00:00";

}  // namespace caspira
