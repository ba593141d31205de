#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace fakton::bench {

// Steps `stmt` to its end reading every column of every row, as a caller that keeps nothing but
// has to look at each value; the number of rows. Leaves the statement to the caller.
std::size_t read_every_column(sqlite3_stmt* stmt);

}  // namespace fakton::bench
