/*
 * Finds out with one aggregate query whether an issued invoice number is taken in its year.
 */
#include "db/number_clashes.hpp"

#include <string>

namespace fakton::db {

std::optional<NumberClash> issued_number_clash(Connection& conn, std::int64_t company_id, std::string_view number,
                                               std::string_view issue_date) {
    auto st = conn.prepare(
        "SELECT min(id), max(number_clash_ordinal) FROM invoices WHERE company_id = ? AND direction = 'issued' AND "
        "document_kind = 'invoice' AND trim(invoice_number, char(32, 9, 10, 11, 12, 13)) = "
        "trim(?, char(32, 9, 10, 11, 12, 13)) AND substr(issue_date, 1, 4) = substr(?, 1, 4)");
    st->bind(1, company_id);
    st->bind(2, std::string(number));
    st->bind(3, std::string(issue_date));
    // An aggregate without GROUP BY yields a row even when nothing matches, so a free number shows
    // as a NULL `min(id)`.
    if (!st->executeStep() || st->getColumn(0).isNull()) return std::nullopt;
    // Holders with ordinals 0 and 1 give 2.
    return NumberClash{.first_holder = st->getColumn(0).getInt64(), .ordinal = st->getColumn(1).getInt64() + 1};
}

}  // namespace fakton::db
