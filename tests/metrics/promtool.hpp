#pragma once

#include <string>

#include "support/shell_command.hpp"

namespace qora::support {

// Runs promtool with `arguments` (a shell word list), standard error folded into the output.
CommandResult promtool(const std::string& arguments);

}  // namespace qora::support
