/*
 * Turns the current row of an SQLite statement into an invoice, and passes snapshot, line item and
 * VAT summary rows on to the mappers in `db::models`. `row_to_invoice` pulls the columns through
 * one `InvoiceRowReader`, which remembers the first failure, so the long run of reads needs just
 * one check at its end. Each column's reader sets how bad data is treated: strict reads fail the
 * whole row, tolerant ones log and leave the field empty or false. The statement must already
 * stand on a row, since nothing here steps it. The result carries either a complete invoice or an
 * error, never a half-filled one.
 */
#include "commands/invoices/mappers.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "db/models/column_read.hpp"
#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::Invoice;

// Compared with ifs because SQLiteCpp declares these constants extern, so they cannot serve as
// case labels. Whatever matches none of the four is reported as NULL.
std::string storage_type_name(int type) {
    if (type == SQLite::INTEGER) return "INTEGER";
    if (type == SQLite::FLOAT) return "REAL";
    if (type == SQLite::TEXT) return "TEXT";
    if (type == SQLite::BLOB) return "BLOB";
    return "NULL";
}

// NULL: none; INTEGER or REAL: the number; anything else (or an unknown column): an error.
util::Result<std::optional<double>> read_real_column(SQLite::Statement& row, const char* column) {
    // Both the lookup of the column by name and the read can throw, so the try covers them
    // together and the exception becomes an error value.
    try {
        const db::models::NamedColumn value(row, column);
        // SQLite types each value and not the column, so the check is made on every row. An
        // INTEGER 100 is accepted and comes out as 100.0, while a TEXT "12.50" is refused instead
        // of being converted, with "expected REAL, found TEXT".
        const int type = value->getType();
        if (type == SQLite::Null) return std::optional<double>{};
        if (type != SQLite::FLOAT && type != SQLite::INTEGER)
            return std::unexpected("mismatched types: expected REAL, found " + storage_type_name(type));
        return std::optional<double>(value->getDouble());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Reads the columns of one `invoices` row in the mapper's order. After the first failure
// every further read is skipped (no value, no log line), so the first failing column decides
// the error and tolerant columns after it stay silent.
class InvoiceRowReader {
public:
    // Keeps a reference, so the statement must outlive the reader and stay on the same row until
    // the last column is read.
    explicit InvoiceRowReader(SQLite::Statement& row) : row_(row) {}

    // The error text doubles as the failure flag: an empty text means that no read has failed.
    [[nodiscard]] bool failed() const { return !error_.empty(); }
    // Moves the text out, and the failure flag with it, so call it last, when no more columns are
    // to be read.
    std::string take_error() { return std::move(error_); }
    // Later errors are dropped. If "id" and then "issue_date" fail, the caller hears of "id".
    void fail(std::string error) {
        if (error_.empty()) error_ = std::move(error);
    }
    SQLite::Statement& row() { return row_; }

    // ------------------------------------------------------------ strict

    std::optional<std::string> opt_text(const char* column) {
        // The column is read before `strict` looks at the failure state; after an earlier failure
        // the result is simply discarded.
        return strict(column, db::models::read_text_column(row_, column));
    }
    std::optional<std::int64_t> opt_i64(const char* column) {
        return strict(column, db::models::read_integer_column(row_, column));
    }
    std::optional<double> opt_f64(const char* column) { return strict(column, read_real_column(row_, column)); }

    // Two stages share one error: if `opt_text` has already failed, `required` sees that and
    // returns an empty value, so "unexpected NULL" is reported just for a column that was read and
    // held NULL.
    std::string text(const char* column) { return required(column, opt_text(column)); }
    std::int64_t i64(const char* column) { return required(column, opt_i64(column)); }
    double f64(const char* column) { return required(column, opt_f64(column)); }
    // Any non-zero integer counts as true, so 2 is true as well; NULL fails the row.
    bool flag(const char* column) { return i64(column) != 0; }

    // Passes on the error of `try_get_enum` as it is, without the column prefix that `strict`
    // adds. After a failure the value returned is a placeholder that the caller must not use.
    template <class T>
    T enumeration(const char* column) {
        if (failed()) return T{};
        auto value = db::try_get_enum<T>(row_, column);
        if (!value) {
            fail(std::move(value.error()));
            return T{};
        }
        return std::move(*value);
    }

    // ------------------------------------------------------------ tolerant, warning

    std::optional<std::string> warn_text(const char* column) {
        return tolerant_warn(column, db::models::read_text_column(row_, column));
    }
    std::optional<double> warn_f64(const char* column) { return tolerant_warn(column, read_real_column(row_, column)); }
    bool warn_flag(const char* column) {
        if (failed()) return false;
        auto value = db::models::read_integer_column(row_, column);
        if (value) {
            // The outer result holds a read failure, the inner optional a NULL. Both end in the
            // warning below and in false, but with different texts.
            if (const auto& flag = *value) return *flag != 0;
        }
        util::log::get(kMappersLogTarget)
            ->warn("Failed to read {} from invoice row: {}", column,
                   value ? std::string("unexpected NULL, expected INTEGER") : value.error());
        return false;
    }

    // ------------------------------------------------------------ tolerant, error log with the id

    std::optional<std::int64_t> logged_i64(const char* column, std::int64_t id) {
        // A NULL is a normal "none" here and is not logged, unlike in `logged_flag`, where NULL is
        // logged as an error and read as false.
        if (failed()) return std::nullopt;
        auto value = db::models::read_integer_column(row_, column);
        if (value) return *value;
        util::log::get(kMappersLogTarget)->error("Failed to read {} for invoice id={}: {}", column, id, value.error());
        return std::nullopt;
    }
    bool logged_flag(const char* column, std::int64_t id) {
        if (failed()) return false;
        auto value = db::models::read_integer_column(row_, column);
        if (value) {
            if (const auto& flag = *value) return *flag != 0;
        }
        util::log::get(kMappersLogTarget)
            ->error("Failed to read {} for invoice id={}: {}", column, id,
                    value ? std::string("unexpected NULL, expected INTEGER") : value.error());
        return false;
    }

private:
    // Turns a failed read into the row's error, naming the column. A NULL passes through as an
    // empty optional, for `required` to refuse where a value is needed.
    template <class T>
    std::optional<T> strict(const char* column, util::Result<std::optional<T>> value) {
        if (failed()) return std::nullopt;
        if (!value) {
            fail("Nie udało się odczytać kolumny " + std::string(column) + " faktury: " + value.error());
            return std::nullopt;
        }
        return std::move(*value);
    }

    template <class T>
    T required(const char* column, std::optional<T> value) {
        if (failed()) return T{};
        if (!value) {
            fail("Nie udało się odczytać kolumny " + std::string(column) + " faktury: unexpected NULL");
            return T{};
        }
        return std::move(*value);
    }

    // A failed read costs only this field: it is logged and left empty, and the row goes on. The
    // failure check comes first so that a row already lost adds no warnings.
    template <class T>
    std::optional<T> tolerant_warn(const char* column, util::Result<std::optional<T>> value) {
        if (failed()) return std::nullopt;
        if (value) return std::move(*value);
        util::log::get(kMappersLogTarget)->warn("Failed to read {} from invoice row: {}", column, value.error());
        return std::nullopt;
    }

    SQLite::Statement& row_;
    std::string error_;
};

// The rate decides. With no rate the result is none, silently, even if a date is stored; a rate of
// 4.25 with a NULL date gives none and a warning; with both present the table number is read too
// and may be NULL. A column that cannot be read fails the whole row through the reader.
std::optional<db::models::ExchangeRateInfo> read_exchange_rate_info(InvoiceRowReader& r) {
    const std::optional<double> rate = r.opt_f64("exchange_rate");
    std::optional<std::string> date = r.opt_text("exchange_rate_date");
    if (r.failed() || !rate) return std::nullopt;
    if (!date) {
        util::log::get(kMappersLogTarget)->warn("Invoice has exchange_rate={} but exchange_rate_date is NULL", *rate);
        return std::nullopt;
    }
    std::optional<std::string> table_no = r.opt_text("exchange_rate_table_no");
    return db::models::ExchangeRateInfo{.rate = *rate, .date = std::move(*date), .table_no = std::move(table_no)};
}

}  // namespace

// True only for text with something besides blanks: NULL and a blank string both give false, and a
// failed read is an error instead of a false.
util::Result<bool> row_has_upo_xml(SQLite::Statement& row) {
    auto upo = db::models::read_text_column(row, "upo_xml");
    if (!upo)
        return std::unexpected(util::log_and_err("Nie udało się odczytać upo_xml z wiersza faktury", upo.error()));
    const auto& text = *upo;
    return text && !util::text_util::is_blank(*text);
}

util::Result<Invoice> row_to_invoice(SQLite::Statement& row) {
    InvoiceRowReader r(row);
    Invoice inv;

    // Comes first, so an unreadable rate column decides the error ahead of all the others. The id
    // is not read yet at this point, which is why the warning about a missing date cannot name the
    // invoice.
    inv.exchange_rate_info = read_exchange_rate_info(r);

    inv.id = r.i64("id");
    inv.ksef_number = r.opt_text("ksef_number");
    inv.ksef_reference_number = r.opt_text("ksef_reference_number");
    inv.direction = r.enumeration<records::Direction>("direction");
    inv.invoice_type = r.enumeration<records::InvoiceType>("invoice_type");
    inv.invoice_number = r.text("invoice_number");
    inv.issue_date = r.text("issue_date");
    inv.sale_date = r.opt_text("sale_date");
    inv.period_start = r.warn_text("period_start");
    inv.period_end = r.warn_text("period_end");
    inv.due_date = r.opt_text("due_date");
    inv.contractor_id = r.opt_i64("contractor_id");
    inv.currency_code = r.text("currency_code");
    inv.net_total = r.f64("net_total");
    inv.vat_total = r.f64("vat_total");
    inv.gross_total = r.f64("gross_total");
    // Goes past the reader's own methods to give this column its own error text, so it has to
    // check for an earlier failure itself. A NULL amount is accepted and stays empty.
    if (!r.failed()) {
        auto amount_due = read_real_column(row, "amount_due");
        if (!amount_due)
            r.fail("Błąd odczytu amount_due faktury: " + amount_due.error());
        else
            inv.amount_due = *amount_due;
    }
    inv.payment_method = r.opt_text("payment_method");
    inv.vat_exchange_rate = r.warn_f64("vat_exchange_rate");
    inv.is_paid = r.flag("is_paid");
    inv.internal_is_paid = r.flag("internal_is_paid");
    inv.payment_date = r.warn_text("payment_date");
    inv.payment_description = r.warn_text("payment_description");
    inv.system_info = r.warn_text("system_info");
    inv.client_number = r.warn_text("client_number");
    inv.additional_descriptions = r.warn_text("additional_descriptions");
    inv.order_number = r.warn_text("order_number");
    inv.order_date = r.warn_text("order_date");
    inv.is_split_payment = r.flag("is_split_payment");
    // A NULL in this flag or the two after it gives false and a warning, whereas a NULL in
    // `is_split_payment` above rejects the invoice.
    inv.is_cash_accounting = r.warn_flag("is_cash_accounting");
    inv.is_self_billing = r.warn_flag("is_self_billing");
    inv.is_reverse_charge = r.warn_flag("is_reverse_charge");
    inv.margin_procedure_type = r.warn_text("margin_procedure_type");
    inv.is_read = r.flag("is_read");
    inv.issue_place = r.warn_text("issue_place");
    inv.xml_creation_timestamp = r.opt_text("xml_creation_timestamp");
    inv.ksef_status = r.enumeration<records::KsefStatus>("ksef_status");
    inv.ksef_send_error = r.opt_text("ksef_send_error");
    inv.xml_content = r.opt_text("xml_content");
    inv.qr_code_url = r.opt_text("qr_code_url");
    inv.verification_code = r.opt_text("verification_code");
    inv.upo_timestamp = r.opt_text("upo_timestamp");

    // `row_has_upo_xml` knows nothing of the reader's state and builds its own error, so it is
    // called only while the row is still good.
    if (!r.failed()) {
        auto upo = row_has_upo_xml(row);
        if (!upo)
            r.fail(std::move(upo.error()));
        else
            inv.has_upo_xml = *upo;
    }

    inv.nbp_rate = r.warn_f64("nbp_rate");
    inv.nbp_rate_date = r.warn_text("nbp_rate_date");
    inv.nbp_rate_table_no = r.warn_text("nbp_rate_table_no");
    inv.use_iban = r.flag("use_iban");
    inv.notes = r.opt_text("notes");
    inv.correction_reason = r.warn_text("correction_reason");
    inv.correction_type = r.warn_text("correction_type");
    inv.correction_period = r.warn_text("correction_period");
    // These logged reads put `inv.id` in their messages, so they must come after the id has been
    // read.
    inv.contractor_is_jst = r.logged_flag("contractor_is_jst", inv.id);
    inv.contractor_is_gv = r.logged_flag("contractor_is_gv", inv.id);
    inv.document_kind = r.enumeration<records::DocumentKind>("document_kind");
    inv.parent_proforma_id = r.logged_i64("parent_proforma_id", inv.id);
    // The optional is the enumeration type itself here, so the value returned after a failure is
    // "none" and not some status.
    inv.proforma_status = r.enumeration<std::optional<records::ProformaStatus>>("proforma_status");
    inv.realized_as_invoice_id = r.logged_i64("realized_as_invoice_id", inv.id);
    inv.company_id = r.i64("company_id");
    inv.created_at = r.text("created_at");
    inv.updated_at = r.text("updated_at");

    // The one check for all the reads above. Fields read after a failure hold defaults, so `inv`
    // must not leave the function before it.
    if (r.failed()) return std::unexpected(r.take_error());
    return inv;
}

std::optional<db::models::ContractorSnapshot> row_to_contractor_snapshot(SQLite::Statement& row) {
    return db::models::row_to_contractor_snapshot(row);
}

util::Result<db::models::InvoiceLineItem> row_to_line_item(SQLite::Statement& row) {
    return db::models::row_to_line_item(row);
}

util::Result<db::models::InvoiceVatSummary> row_to_vat_summary(SQLite::Statement& row) {
    return db::models::row_to_vat_summary(row);
}

// The same tolerance as `warn_text`, for callers without a reader: NULL gives none silently, a
// failed read gives none with a warning, and no earlier failure is taken into account.
std::optional<std::string> try_get_optional_warn(SQLite::Statement& row, const char* column) {
    auto value = db::models::read_text_column(row, column);
    if (value) return std::move(*value);
    util::log::get(kMappersLogTarget)->warn("Failed to read {} from invoice row: {}", column, value.error());
    return std::nullopt;
}

}  // namespace fakton::commands::invoices
