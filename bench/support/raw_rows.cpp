/*
 * Walks a SQLite result by its C interface, touching the values so that the compiler cannot drop
 * the reads.
 */
#include "support/raw_rows.hpp"

#include <benchmark/benchmark.h>

namespace fakton::bench {

std::size_t read_every_column(sqlite3_stmt* stmt) {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_TEXT:
                    benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
                    // Asked for after the text, so the length is that of the UTF-8 form just
                    // fetched.
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
                    break;
                case SQLITE_INTEGER:
                    // The lowest bit is enough to make the sum depend on the value.
                    bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1);
                    break;
                case SQLITE_FLOAT:
                    benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
                    break;
                // NULL and blob values are passed over unread.
                default:
                    break;
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    return rows;
}

}  // namespace fakton::bench
