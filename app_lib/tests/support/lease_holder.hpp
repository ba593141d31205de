#pragma once

// A second process holding a company's lease, for the tests that send or sync against it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/forked.hpp"

namespace fakton::test {

// The body of a forked child that takes `company`'s lease in the test database of `data_dir`
// as `holder` (with its own process id), says "held", and keeps it until the parent sends a
// line; with `say_released` it then says "released" and waits for one more line. Exit 2 when
// the database does not open, 3 when the lease is not taken.
std::function<int(ChildLink&)> hold_lease(std::filesystem::path data_dir, std::int64_t company, std::string holder,
                                          bool say_released = false);

}  // namespace fakton::test
