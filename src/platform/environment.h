// The environment a program starts another with. A program that reads the first entry of a
// name it finds (getenv, most shells) would take an inherited value over one appended after
// it, so a value given for a name replaces the inherited one instead of joining it.
#pragma once

#include <string>
#include <vector>

namespace caspira {

// `inherited` (NAME=value entries, null-terminated as `environ` is) without the names that
// `set` gives values for or `removed` names, then `set`.
std::vector<std::string> ChildEnvironment(const char* const* inherited, const std::vector<std::string>& set,
                                          const std::vector<std::string>& removed = {});

}  // namespace caspira
