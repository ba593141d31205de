/*
 * Turns a stored invoice into its XML document and keeps the first document stored for it.
 * read_document_head takes what is needed from the invoice's row, build_invoice_document gathers
 * the remaining parts on one connection and hands them to the XML builder, and
 * build_and_store_invoice_xml writes the result if the column is still empty, otherwise returning
 * what is there. Failures travel as PreflightError values whose kind says who can mend them; the
 * helpers at the top turn plain error texts and exceptions into the database kind.
 */
#include "commands/invoices/stored_xml.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>
#include <optional>
#include <utility>

#include "commands/additional_subjects.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mappers.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "db/models/invoice_details.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "invoice_xml/builder.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using Kind = PreflightError::Kind;

constexpr const char* kLogTarget = "app_lib::ksef_send::send_preflight";

std::unexpected<PreflightError> fail(Kind kind, std::string message) {
    return std::unexpected(PreflightError{.kind = kind, .message = std::move(message)});
}

// Adds the kind and logs nothing; callers that want a log line pass the text through log_and_err
// first.
std::unexpected<PreflightError> database(const std::string& text) { return fail(Kind::Database, text); }

// Every row of `sql` (the invoice id bound) through `map`; a failure of the query or of a
// row is a database failure under `context`.
template <class T, class Mapper>
PreflightResult<std::vector<T>> read_invoice_rows(db::Connection& conn, const char* sql, std::int64_t invoice_id,
                                                  const char* context, Mapper map) {
    // T cannot be deduced, so the caller names it; map gets the statement at its current row and
    // must return a result. The first row it refuses ends the read, so no partial list is handed
    // on.
    try {
        auto st = conn.prepare(sql);
        st->bind(1, invoice_id);
        std::vector<T> out;
        while (st->executeStep()) {
            auto item = map(*st);
            if (!item) return database(util::log_and_err(context, item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    } catch (const std::exception& e) {
        return database(util::log_and_err(context, e.what()));
    }
}

// A read's value; its failure is a database failure with its text.
template <class T>
PreflightResult<T> read_value(util::Result<T> value) {
    // Bridges the loaders that report a plain text to the error type used here, so that each call
    // below can test and forward its failure in the same way.
    if (!value) return database(value.error());
    return std::move(*value);
}

}  // namespace

// For a caller without a connection of its own; the query and the checks are in the overload
// below.
PreflightResult<db::models::CompanyConfig> load_seller_config(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return database(util::log_and_err("Nie udało się załadować konfiguracji firmy", conn.error()));
    return load_seller_config(**conn, company_id);
}

// Works on the caller's connection, so the seller can be read inside the caller's transaction. A
// missing company, an unreadable profile and an incomplete one are reported as the company's
// problem, an exception while reading as a database failure.
PreflightResult<db::models::CompanyConfig> load_seller_config(db::Connection& conn, std::int64_t company_id) {
    constexpr const char* context = "Nie udało się załadować konfiguracji firmy";
    // Starts as an error so that it can be declared ahead of the try block; the row's own result
    // replaces it.
    util::Result<db::models::CompanyConfig> config = std::unexpected(std::string());
    try {
        auto st = conn.prepare("SELECT * FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep())
            return fail(Kind::Company,
                        fmt::format("Firma, do której należy dokument (id {}), nie istnieje. Sprawdź listę firm w "
                                    "Ustawieniach.",
                                    company_id));
        config = db::models::row_to_config(*st);
    } catch (const std::exception& e) {
        return database(util::log_and_err(context, e.what()));
    }
    if (!config)
        return fail(Kind::Company, fmt::format("Nie udało się odczytać danych firmy ({}). Sprawdź dane firmy w "
                                               "Ustawieniach i zapisz je ponownie.",
                                               config.error()));
    // Checked before any document is built, so that the user is sent to the company's settings and
    // not to the invoice.
    if (auto seller = invoice_xml::validate_seller(*config); !seller) return fail(Kind::Company, seller.error());
    return std::move(*config);
}

// Must be called while the statement stands on the row. What it returns no longer needs the
// statement.
PreflightResult<InvoiceDocumentHead> read_document_head(SQLite::Statement& invoice_row, std::int64_t invoice_id) {
    namespace inv = commands::invoices;
    InvoiceDocumentHead head;
    try {
        auto invoice = inv::row_to_invoice(invoice_row);
        if (!invoice) return fail(Kind::Document, invoice.error());
        head.invoice = std::move(*invoice);
        head.contractor_snapshot = inv::row_to_contractor_snapshot(invoice_row);
        // A missing snapshot has two meanings. With a contractor_id the invoice names a buyer
        // whose copied data is absent, which is refused whatever the invoice type; without one the
        // buyer is unnamed, which passes for a simplified invoice only.
        if (!head.contractor_snapshot) {
            if (head.invoice.contractor_id) {
                util::log::get(kLogTarget)->error("Invoice {} has contractor_id but snapshot data is NULL", invoice_id);
                return fail(Kind::Document,
                            "Dane kontrahenta na fakturze są niekompletne. Edytuj fakturę i zapisz ponownie.");
            }
            // A simplified invoice may leave its buyer unnamed.
            if (head.invoice.invoice_type != records::InvoiceType::SIMPLIFIED)
                return fail(Kind::Document, "Faktura musi mieć przypisanego kontrahenta, aby wysłać do KSeF");
        }
    } catch (const std::exception& e) {
        return fail(Kind::Document, e.what());
    }
    return head;
}

// The caller's statement stays open while further connections are taken from the pool. A caller
// that wants to give its own connection back first reads the head itself and uses the overload
// that takes it.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, SQLite::Statement& invoice_row,
                                                         std::int64_t company_id, std::int64_t invoice_id) {
    auto head = read_document_head(invoice_row, invoice_id);
    if (!head) return std::unexpected(std::move(head.error()));
    return build_and_store_invoice_xml(pool, std::move(*head), company_id, invoice_id);
}

// Consumes the head. The first failing read ends the build; on any way out the transaction guard,
// declared after the connection, ends before the connection goes back to the pool.
PreflightResult<std::string> build_invoice_document(const db::Pool& pool, InvoiceDocumentHead head,
                                                    std::int64_t company_id, std::int64_t invoice_id) {
    namespace inv = commands::invoices;
    auto conn = pool.acquire();
    if (!conn)
        return database(util::log_and_err(
            fmt::format("Nie udało się pobrać połączenia z bazą (dokument faktury id={})", invoice_id), conn.error()));
    db::Connection& connection = **conn;
    // Everything the document is made of comes from one snapshot: an edit committed meanwhile is
    // in all of it or in none of it.
    auto snapshot = db::Transaction::deferred(connection);
    if (!snapshot) return database(util::log_and_err("Nie udało się odczytać danych faktury", snapshot.error()));

    db::models::InvoiceWithDetails doc;
    doc.invoice = std::move(head.invoice);
    doc.contractor_snapshot = std::move(head.contractor_snapshot);

    auto lines = read_invoice_rows<db::models::InvoiceLineItem>(
        connection,
        "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, is_before_correction DESC",
        invoice_id, "Nie udało się załadować pozycji faktury",
        [](SQLite::Statement& row) { return inv::row_to_line_item(row); });
    if (!lines) return std::unexpected(std::move(lines.error()));
    doc.line_items = std::move(*lines);

    auto vat = read_invoice_rows<db::models::InvoiceVatSummary>(
        connection, "SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate", invoice_id,
        "Nie udało się załadować podsumowania VAT",
        [](SQLite::Statement& row) { return inv::row_to_vat_summary(row); });
    if (!vat) return std::unexpected(std::move(vat.error()));
    doc.vat_summary = std::move(*vat);

    auto accounts = read_value(inv::load_invoice_bank_accounts_conn(connection, invoice_id));
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    doc.bank_accounts = std::move(*accounts);

    // Uses the overload that takes a connection: the pool overload would read the seller on
    // another connection, outside this snapshot.
    auto seller = load_seller_config(connection, company_id);
    if (!seller) return std::unexpected(std::move(seller.error()));

    // Both link lists are read whatever the invoice type; an invoice that settles or corrects
    // nothing gets empty ones.
    auto advances = read_value(inv::fetch_advance_links_conn(connection, invoice_id));
    if (!advances) return std::unexpected(std::move(advances.error()));
    doc.advance_links = std::move(*advances);
    auto corrections = read_value(inv::fetch_correction_links_conn(connection, invoice_id));
    if (!corrections) return std::unexpected(std::move(corrections.error()));
    doc.correction_links = std::move(*corrections);

    auto subjects =
        read_value(commands::additional_subjects::get_invoice_additional_subjects_conn(connection, invoice_id));
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    doc.additional_subjects = std::move(*subjects);

    auto adjustments = read_value(db::payment_adjustments::load(connection, invoice_id));
    if (!adjustments) return std::unexpected(std::move(adjustments.error()));
    doc.payment_adjustments = std::move(*adjustments);
    // Only read: ending the snapshot cannot fail in a way that matters to the document.
    (void)snapshot->commit();

    // A null contractor pointer stands for the unnamed buyer that read_document_head let through.
    auto xml = invoice_xml::build_invoice_xml(doc.invoice, doc.line_items, doc.vat_summary, *seller,
                                              doc.contractor_snapshot ? &*doc.contractor_snapshot : nullptr,
                                              doc.bank_accounts, doc.advance_links, doc.correction_links,
                                              doc.additional_subjects, doc.payment_adjustments);
    if (!xml) return fail(Kind::Document, xml.error());
    return std::move(*xml);
}

// Builds first and writes afterwards, so a failed build leaves the row untouched. The connection
// used for building is released before another is taken for the store, so this function does not
// hold two at once.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, InvoiceDocumentHead head,
                                                         std::int64_t company_id, std::int64_t invoice_id) {
    auto xml = build_invoice_document(pool, std::move(head), company_id, invoice_id);
    if (!xml) return xml;
    // The column is filled once: whoever stores first (a send or a PDF) fixes the document, and
    // a later build yields to it, so every hash and every send covers the same bytes.
    constexpr const char* store_context = "Nie udało się zapisać XML";
    auto conn = pool.acquire();
    if (!conn) return database(util::log_and_err(store_context, conn.error()));
    try {
        // The test for an empty column is part of the UPDATE, which makes testing and filling one
        // atomic step: when a PDF and a send build at the same moment, the second UPDATE matches
        // no row.
        auto update = (*conn)->prepare(
            std::string("UPDATE invoices SET xml_content = ?, updated_at = datetime('now') WHERE id = ? AND company_id "
                        "= ? AND ") +
            kNoStoredDocument);
        update->bind(1, *xml);
        update->bind(2, invoice_id);
        update->bind(3, company_id);
        // One changed row means that these bytes are now the document. Zero means either that
        // another document is already stored, and its text is returned in place of this one, or
        // that the company has no such invoice; the SELECT tells the two apart.
        if (update->exec() == 1) return std::move(*xml);
        auto stored = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
        stored->bind(1, invoice_id);
        stored->bind(2, company_id);
        if (!stored->executeStep())
            return fail(Kind::Document,
                        fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id));
        return stored->getColumn(0).getString();
    } catch (const std::exception& e) {
        return database(util::log_and_err(store_context, e.what()));
    }
}

}  // namespace fakton::commands::invoices
