/*
 * Builds a child's environment by keeping the inherited entries whose names `set` and `removed`
 * leave alone, then appending `set` in its own order.
 */
#include "platform/environment.h"

#include <set>
#include <string_view>

namespace caspira {

std::vector<std::string> ChildEnvironment(const char* const* inherited, const std::vector<std::string>& set,
                                          const std::vector<std::string>& removed) {
  // An entry with no '=' counts as a name as a whole.
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string_view> replaced(removed.begin(), removed.end());
  for (const std::string& entry : set) replaced.insert(nameOf(entry));
  std::vector<std::string> environment;
  // A null `inherited` yields only the entries of `set`.
  for (const char* const* e = inherited; e != nullptr && *e != nullptr; ++e)
    if (replaced.count(nameOf(*e)) == 0) environment.emplace_back(*e);
  environment.insert(environment.end(), set.begin(), set.end());
  return environment;
}

}  // namespace caspira
