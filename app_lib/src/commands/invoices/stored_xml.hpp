#pragma once

// Before a send or a PDF: the company's seller data checked, and the FA(3) document of an
// invoice built and stored once, so that the send, every resend and the offline code of its PDF
// cover the same bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
}

namespace fakton::commands::invoices {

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
PreflightResult<db::models::CompanyConfig> load_seller_config(db::Connection& conn, std::int64_t company_id);

// What the document takes from the invoice's own row, so that the row's connection can go back
// to the pool before the rest is read.
struct InvoiceDocumentHead {
    db::models::Invoice invoice;
    std::optional<db::models::ContractorSnapshot> contractor_snapshot;
};

// The head read from a whole `invoices` row; a row that cannot make a document is refused as
// the invoice's fault.
PreflightResult<InvoiceDocumentHead> read_document_head(SQLite::Statement& invoice_row, std::int64_t invoice_id);

// Builds the invoice's FA(3) document from `head` and everything stored with it; stores nothing.
PreflightResult<std::string> build_invoice_document(const db::Pool& pool, InvoiceDocumentHead head,
                                                    std::int64_t company_id, std::int64_t invoice_id);

// The condition on an `invoices` row that no document is stored in it yet: the column is
// filled once, by whoever stores first.
inline constexpr const char* kNoStoredDocument =
    "(xml_content IS NULL OR trim(xml_content, ' ' || char(9, 10, 13)) = '')";

// Builds the invoice's FA(3) document from `invoice_row` (a whole `invoices` row of the company)
// and everything stored with it, and stores it in `xml_content` unless a document is stored
// there meanwhile; gives the bytes that are then stored. Nothing is stored on a failure.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, SQLite::Statement& invoice_row,
                                                         std::int64_t company_id, std::int64_t invoice_id);
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, InvoiceDocumentHead head,
                                                         std::int64_t company_id, std::int64_t invoice_id);

}  // namespace fakton::commands::invoices
