#pragma once

#include <cstdint>
#include <string_view>

namespace fakton::db {

// The three KSeF environments; each has its own database file.
enum class KsefEnvironment : std::uint8_t { test, demo, production };

std::string_view to_code(KsefEnvironment env);

}  // namespace fakton::db
