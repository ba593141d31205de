#pragma once

// Before a send or a PDF: the company's seller data checked, and the FA(3) document of an
// invoice built and stored once, so that the send, every resend and the offline code of its PDF
// cover the same bytes.

#include <cstdint>
#include <expected>
#include <string>

#include "db/models/company.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
}

namespace fakton::ksef {

// Whom a failed preflight step concerns: the invoice (the user edits it), the selling company
// (the user fixes its settings), or neither (a database failure; a later attempt may succeed).
struct PreflightError {
    enum class Kind : std::uint8_t { Document, Company, Database };
    Kind kind = Kind::Database;
    std::string message;
    bool operator==(const PreflightError&) const = default;
};

template <class T>
using PreflightResult = std::expected<T, PreflightError>;

// The company's profile when it exists, reads and is complete enough to sell.
PreflightResult<db::models::CompanyConfig> load_seller_config(const db::Pool& pool, std::int64_t company_id);

// Builds the invoice's FA(3) document from `invoice_row` (a whole `invoices` row of the company)
// and everything stored with it, and stores it in `xml_content` unless a document is stored
// there meanwhile; gives the bytes that are then stored. Nothing is stored on a failure.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, SQLite::Statement& invoice_row,
                                                         std::int64_t company_id, std::int64_t invoice_id);

}  // namespace fakton::ksef
