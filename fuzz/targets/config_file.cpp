// A company configuration file the user picked: the contractor repair, then the file reader.
#include "fuzz.hpp"

#include <string_view>

#include "commands/config_file.hpp"

void fuzz_one(std::string_view input) {
    fakton::commands::RestoreWarnings warnings;
    (void)fakton::commands::config::read_config_file(input, warnings);
    (void)std::move(warnings).into_messages();
}
