// Numbers as people type them: on a command line, in a scenario file. Every reader of such
// a number asks the same two questions before its own range check, which cannot answer them:
// every comparison with NaN is false, so NaN passes any range, and an unsigned conversion
// reads "-1" as the largest value there is.
#pragma once

#include <string>

namespace caspira {

// What is wrong with `text` as a number, or "" when nothing is found (also when it is no
// number at all: the reader's own conversion says so). NaN and the infinities are never
// values, and "-..." only where `negativeAllowed`. The words follow the name of what is
// read: "must be a finite number, not \"nan\"", "must not be negative, not \"-1\"".
std::string NumberFault(const std::string& text, bool negativeAllowed);

// A bound as a person writes it: 0.001, 3600, 10000000.
std::string NumberText(double value);

}  // namespace caspira
