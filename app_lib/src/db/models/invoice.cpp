#include "db/models/invoice.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/column_read.hpp"
#include "db/models/row_reader.hpp"
#include "text_util.hpp"
#include "util/log.hpp"

namespace fakton::db::models {

namespace {

constexpr std::string_view kLogTarget = "app_lib::db::models";

// The first failing enumerated column fails the whole row.
template <class T>
bool take_enum(SQLite::Statement& row, const char* column, T& out, std::string& error) {
    if (!error.empty()) return false;
    auto value = try_get_enum<T>(row, column);
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

Result<bool> has_upo_xml(SQLite::Statement& row) {
    auto upo = read_text_column(row, "upo_xml");
    if (!upo) return std::unexpected("Nie udało się odczytać upo_xml z wiersza faktury: " + upo.error());
    return *upo && !text_util::is_blank(**upo);
}

std::optional<ExchangeRateInfo> exchange_rate_info(const RowReader& r) {
    const std::optional<double> rate = r.opt_f64("exchange_rate");
    if (!rate) return std::nullopt;
    std::optional<std::string> date = r.opt_text("exchange_rate_date");
    if (!date) {
        log::get(kLogTarget)->warn("Invoice has exchange_rate={} but exchange_rate_date is NULL", *rate);
        return std::nullopt;
    }
    return ExchangeRateInfo{.rate = *rate, .date = std::move(*date), .table_no = r.opt_text("exchange_rate_table_no")};
}

}  // namespace

Result<Invoice> row_to_invoice(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        Invoice inv;
        std::string error;
        take_enum(row, "direction", inv.direction, error);
        take_enum(row, "invoice_type", inv.invoice_type, error);
        take_enum(row, "ksef_status", inv.ksef_status, error);
        take_enum(row, "document_kind", inv.document_kind, error);
        take_enum(row, "proforma_status", inv.proforma_status, error);
        if (!error.empty()) return std::unexpected(std::move(error));
        auto upo = has_upo_xml(row);
        if (!upo) return std::unexpected(std::move(upo.error()));
        inv.has_upo_xml = *upo;

        inv.id = r.i64("id");
        inv.ksef_number = r.opt_text("ksef_number");
        inv.ksef_reference_number = r.opt_text("ksef_reference_number");
        inv.invoice_number = r.text("invoice_number");
        inv.issue_date = r.text("issue_date");
        inv.sale_date = r.opt_text("sale_date");
        inv.period_start = r.opt_text("period_start");
        inv.period_end = r.opt_text("period_end");
        inv.due_date = r.opt_text("due_date");
        inv.contractor_id = r.opt_i64("contractor_id");
        inv.currency_code = r.text("currency_code");
        inv.exchange_rate_info = exchange_rate_info(r);
        inv.vat_exchange_rate = r.opt_f64("vat_exchange_rate");
        inv.net_total = r.f64("net_total");
        inv.vat_total = r.f64("vat_total");
        inv.gross_total = r.f64("gross_total");
        inv.amount_due = r.opt_f64("amount_due");
        inv.payment_method = r.opt_text("payment_method");
        inv.is_paid = r.flag("is_paid");
        inv.internal_is_paid = r.flag("internal_is_paid");
        inv.payment_date = r.opt_text("payment_date");
        inv.payment_description = r.opt_text("payment_description");
        inv.system_info = r.opt_text("system_info");
        inv.client_number = r.opt_text("client_number");
        inv.additional_descriptions = r.opt_text("additional_descriptions");
        inv.order_number = r.opt_text("order_number");
        inv.order_date = r.opt_text("order_date");
        inv.is_split_payment = r.flag("is_split_payment");
        inv.is_cash_accounting = r.flag("is_cash_accounting");
        inv.is_self_billing = r.flag("is_self_billing");
        inv.is_reverse_charge = r.flag("is_reverse_charge");
        inv.margin_procedure_type = r.opt_text("margin_procedure_type");
        inv.is_read = r.flag("is_read");
        inv.issue_place = r.opt_text("issue_place");
        inv.xml_creation_timestamp = r.opt_text("xml_creation_timestamp");
        inv.ksef_send_error = r.opt_text("ksef_send_error");
        inv.qr_code_url = r.opt_text("qr_code_url");
        inv.verification_code = r.opt_text("verification_code");
        inv.upo_timestamp = r.opt_text("upo_timestamp");
        inv.use_iban = r.flag("use_iban");
        inv.nbp_rate = r.opt_f64("nbp_rate");
        inv.nbp_rate_date = r.opt_text("nbp_rate_date");
        inv.nbp_rate_table_no = r.opt_text("nbp_rate_table_no");
        inv.notes = r.opt_text("notes");
        inv.correction_reason = r.opt_text("correction_reason");
        inv.correction_type = r.opt_text("correction_type");
        inv.correction_period = r.opt_text("correction_period");
        inv.contractor_is_jst = r.flag("contractor_is_jst");
        inv.contractor_is_gv = r.flag("contractor_is_gv");
        inv.parent_proforma_id = r.opt_i64("parent_proforma_id");
        inv.realized_as_invoice_id = r.opt_i64("realized_as_invoice_id");
        inv.company_id = r.i64("company_id");
        inv.created_at = r.text("created_at");
        inv.updated_at = r.text("updated_at");
        inv.xml_content = r.opt_text("xml_content");
        return inv;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::db::models
