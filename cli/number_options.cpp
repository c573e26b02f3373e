/*
 * Builds the validator that rejects negative, non-finite or malformed numeric text.
 */
#include "cli/number_options.h"

namespace caspira::cli {

CLI::Validator NotNegative() {
  return CLI::Validator([](std::string& text) { return NumberFault(text, false); }, "");
}

}  // namespace caspira::cli
