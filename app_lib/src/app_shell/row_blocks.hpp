#pragma once

// The blocks of command rows kept in files of their own; `command_rows` appends each block
// to the table once. A block is written with the pieces of app_shell/row_kit.hpp.

#include <vector>

#include "app_shell/router.hpp"

namespace fakton::app_shell {

void add_environment_rows(std::vector<CommandRow>& table);
void add_profile_routing_rows(std::vector<CommandRow>& table);

}  // namespace fakton::app_shell
