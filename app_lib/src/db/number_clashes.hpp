#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/pool.hpp"

namespace fakton::db {

// An issued invoice number another invoice of the company already holds in the same issue
// year (the unique index's terms: trimmed number, year): its first holder, and the
// number_clash_ordinal a further holder takes to stand apart from the index.
struct NumberClash {
    std::int64_t first_holder = 0;
    std::int64_t ordinal = 0;
};

// None while the number is free in its year. Throws what SQLite throws.
std::optional<NumberClash> issued_number_clash(Connection& conn, std::int64_t company_id, std::string_view number,
                                               std::string_view issue_date);

}  // namespace fakton::db
