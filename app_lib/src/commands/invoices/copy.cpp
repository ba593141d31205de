/*
 * Turns a stored invoice into a create request and hands it to the creation in derived mode.
 * copy_invoice reads the command's arguments, copy_invoice_core adds the pool and active company,
 * and copy_invoice_core_inner loads the source, refuses the kinds that cannot be copied, fills in
 * the dates and calls copy_request_from. Nothing is written here: numbering, pricing, the
 * transaction and the exchange rates belong to create_invoice_core_derived.
 */
#include "commands/invoices/copy.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "commands/invoices/numbering.hpp"
#include "commands/invoices/read.hpp"
#include "records/json_record.hpp"
#include "db/models/template_line.hpp"
#include "app_state/app_state.hpp"
#include "db/payment_adjustments.hpp"
#include "util/log.hpp"

namespace fakton::commands::invoices {

std::string proforma_source_error() {
    return "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić "
           "ją w fakturę VAT lub zaliczkową.";
}

namespace {

using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

constexpr const char* kCopyLogTarget = "app_lib::commands::invoices::copy";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kCopyLogTarget); }

// Today in the local time zone, as YYYY-MM-DD.
std::string local_today() {
    const auto today = today_local();
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                       static_cast<unsigned>(today.day()));
}

}  // namespace

// Builds the request field by field, so a field not named here keeps the payload's default. That
// is how the copy starts without a number, exchange rate or links to other documents: the creation
// allocates the number and, for a foreign currency, fetches a rate for the copy's own dates.
CreateInvoicePayload copy_request_from(const InvoiceWithDetails& source, std::string issue_date, std::string sale_date,
                                       std::optional<std::string> due_date) {
    const db::models::Invoice& invoice = source.invoice;
    CreateInvoicePayload request;
    request.direction = invoice.direction;
    request.invoice_type = invoice.invoice_type;
    request.issue_date = std::move(issue_date);
    request.sale_date = std::move(sale_date);
    request.due_date = std::move(due_date);
    // When this id is set, the creation reads the buyer afresh from the stored contractor, with
    // any later edits. The snapshot fields below supply the buyer only when the source had no
    // contractor id.
    request.contractor_id = invoice.contractor_id;
    if (const auto& c = source.contractor_snapshot) {
        request.contractor_name = c->name;
        request.contractor_short_name = c->short_name;
        request.contractor_nip = c->nip;
        request.contractor_tax_id_type = c->tax_id_type;
        request.contractor_tax_id_value = c->tax_id_value;
        request.contractor_street = c->street;
        request.contractor_building_number = c->building_number;
        request.contractor_apartment_number = c->apartment_number;
        request.contractor_postal_code = c->postal_code;
        request.contractor_city = c->city;
        request.contractor_country_code = c->country_code;
        request.contractor_address_line1 = c->address_line1;
        request.contractor_address_line2 = c->address_line2;
        request.contractor_is_jst = c->is_jst;
        request.contractor_is_gv = c->is_gv;
    }
    request.currency_code = invoice.currency_code;
    request.payment_method = invoice.payment_method;
    request.payment_description = invoice.payment_description;
    // A copy is a new sale: it is not paid yet, whatever the source was.
    request.is_paid = false;
    // Cleared together with is_paid, so the copy does not carry the day on which the source was
    // paid.
    request.payment_date = std::nullopt;
    request.is_split_payment = invoice.is_split_payment;
    request.use_iban = invoice.use_iban;
    request.is_cash_accounting = invoice.is_cash_accounting;
    request.is_self_billing = invoice.is_self_billing;
    request.is_reverse_charge = invoice.is_reverse_charge;
    request.issue_place = invoice.issue_place;
    request.margin_procedure_type = invoice.margin_procedure_type;
    request.notes = invoice.notes;
    // No number is set here, so this matters once a caller adds one: check_given_number then
    // returns it without searching for a stored duplicate.
    request.allow_duplicate = true;

    // The accounts go in as inline data without a stored id. The creation therefore takes them as
    // the source invoice shows them, not as the company's account list has them now, and records
    // no source account for them.
    for (const auto& account : source.bank_accounts) {
        request.bank_accounts.push_back({
            .bank_account_id = std::nullopt,
            .kind = account.kind,
            .account_name = account.account_name,
            .account_number = account.account_number,
            .iban = account.iban,
            .swift = account.swift,
            .bank_name = account.bank_name,
            .opis_rachunku = account.opis_rachunku,
            .currency_code = account.currency_code,
            .identifier = account.identifier,
        });
    }
    // Only the inputs of a line are copied. Net, VAT, gross and the totals are worked out again by
    // the creation.
    for (const auto& line : source.line_items) {
        request.line_items.push_back({
            .name = line.name,
            .pkwiu = line.pkwiu,
            .gtu_code = line.gtu_code,
            .unit = line.unit,
            .quantity = line.quantity,
            // A line priced from gross is copied by its gross price, so the copy keeps its gross.
            .unit_net_price = db::models::requested_unit_net_price(line),
            .calc_mode = line.calc_mode,
            .unit_gross_price = line.unit_gross_price,
            .vat_rate = line.vat_rate,
            .discount_percent = line.discount_percent,
            .cn_code = line.cn_code,
            .description = line.description,
            .vat_exemption_reason_type = line.vat_exemption_reason_type,
            .vat_exemption_reason = line.vat_exemption_reason,
            .deposit_per_unit = line.deposit_per_unit,
            .is_before_correction = line.is_before_correction,
        });
    }
    // The country codes pass unchanged: in derived mode the creation skips
    // validate_additional_subjects, so an entry stored under older rules does not block the copy.
    for (const auto& subject : source.additional_subjects) {
        db::models::AdditionalSubjectPayload entry;
        entry.contractor_id = subject.contractor_id;
        entry.name = subject.name;
        entry.short_name = subject.short_name;
        entry.nip = subject.nip;
        entry.tax_id_type = subject.tax_id_type;
        entry.tax_id_value = subject.tax_id_value;
        entry.country_code = subject.country_code;
        entry.street = subject.street;
        entry.building_number = subject.building_number;
        entry.apartment_number = subject.apartment_number;
        entry.postal_code = subject.postal_code;
        entry.city = subject.city;
        entry.address_line1 = subject.address_line1;
        entry.address_line2 = subject.address_line2;
        entry.rola = subject.rola;
        entry.rola_inna = subject.rola_inna;
        entry.opis_roli = subject.opis_roli;
        entry.udzial = subject.udzial;
        entry.nr_klienta = subject.nr_klienta;
        request.additional_subjects.push_back(std::move(entry));
    }
    for (const auto& adjustment : source.payment_adjustments) {
        // Adjustments of another origin are left out because the lines carry deposit_per_unit,
        // from which the creation prepares the line deposits again. Copying both would state the
        // same deposit twice.
        if (adjustment.origin != records::PaymentAdjustmentOrigin::manual) continue;
        request.payment_adjustments.push_back({
            .kind = adjustment.kind,
            .amount = adjustment.amount,
            .reason = db::payment_adjustments::single_line_reason(adjustment.reason),
            .origin = adjustment.origin,
        });
    }
    return request;
}

// The checks run from the source to the dates, and nothing is created until all of them pass. The
// source is loaded with company_id, so the lookup is limited to that company's documents. A
// non-null step is passed through untouched and runs inside the creation's transaction.
util::Result<CreateInvoiceResult> copy_invoice_core_inner(const db::Pool& pool, nbp::NbpRates& rates,
                                                          std::int64_t company_id, std::int64_t source_invoice_id,
                                                          const CopyDates& dates, bool allow_proforma,
                                                          const InTransactionStep* step) {
    auto source = fetch_invoice_details(pool, source_invoice_id, company_id);
    if (!source) return std::unexpected(std::move(source.error()));
    const db::models::Invoice& invoice = source->invoice;

    // Checked before the other kinds, so a pro-forma gets the message that points to its own
    // action. With allow_proforma set it still has to pass the refusals below.
    if (invoice.document_kind == records::DocumentKind::proforma && !allow_proforma) {
        logger()->warn("copy_invoice: odrzucono kopiowanie pro-formy id={}", source_invoice_id);
        return std::unexpected(proforma_source_error());
    }
    if (invoice.direction == records::Direction::received)
        return std::unexpected(std::string("Nie można skopiować faktury otrzymanej"));
    if (db::models::is_correcting(invoice.invoice_type))
        return std::unexpected(std::string("Nie można skopiować faktury korygującej"));
    if (invoice.invoice_type == records::InvoiceType::SETTLEMENT)
        return std::unexpected(std::string("Nie można skopiować faktury rozliczeniowej — zawiera powiązania z zaliczkami"));

    // Pairs each date with its field name so that one loop can check all three and name the one
    // that fails. The pointers refer to the caller's dates, and nothing is copied.
    const std::pair<const std::optional<std::string>*, std::string_view> given[] = {
        {&dates.issue_date, db::models::kIssueDateField},
        {&dates.sale_date, db::models::kSaleDateField},
        {&dates.due_date, db::models::kDueDateField}};
    for (const auto& [date, field] : given) {
        // An absent date is not an error: issue and sale date fall back to today below, and the
        // due date stays empty.
        if (*date) {
            if (auto ok = db::models::validate_date(**date, field); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    // Read once, so that an issue date and a sale date which both default get the same day even
    // when midnight passes during the call.
    const std::string today = local_today();
    if (!source->contractor_snapshot)
        logger()->warn("copy_invoice_core: invoice {} has no contractor_snapshot — copy will have empty contractor fields",
                       source_invoice_id);
    // The due date is not worked out from the source's payment term. Without one from the caller,
    // the copy has none.
    CreateInvoicePayload request = copy_request_from(*source, dates.issue_date.value_or(today),
                                                     dates.sale_date.value_or(today), dates.due_date);
    // The creation uses this stored code when it normalizes the country of a buyer without a
    // contractor id. It stays empty when the source has no contractor snapshot.
    std::optional<std::string> source_country;
    if (const auto& contractor = source->contractor_snapshot) source_country = contractor->country_code;
    return create_invoice_core_derived(pool, rates, company_id, std::move(request), std::move(source_country), step);
}

util::Result<CreateInvoiceResult> copy_invoice_core(app_state::AppState& state, std::int64_t source_invoice_id,
                                                    const CopyDates& dates) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    // Fetched once, so reading the source and writing the copy go through the same pool object.
    const db::Pool pool = state.db();
    return copy_invoice_core_inner(pool, state.nbp, *company_id, source_invoice_id, dates, false);
}

util::Result<nlohmann::json> copy_invoice(app_state::AppState& state, core_events::EventSink& events,
                                          const nlohmann::json& args) {
    constexpr std::string_view command = "copy_invoice";
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "invoiceId", command);
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    CopyDates dates;
    const std::pair<std::optional<std::string>*, std::string_view> keys[] = {
        {&dates.issue_date, "issueDate"}, {&dates.sale_date, "saleDate"}, {&dates.due_date, "dueDate"}};
    // An unreadable argument ends the command here, before the company is looked up or anything is
    // written. A missing one leaves its date empty.
    for (const auto& [target, key] : keys) {
        auto value = records::read_optional_ipc_arg<std::string>(args, key, command);
        if (!value) return std::unexpected(std::move(value.error()));
        *target = std::move(*value);
    }
    auto result = copy_invoice_core(state, *invoice_id, dates);
    if (!result) return std::unexpected(std::move(result.error()));
    // The invoice is already committed at this point, so a missing NBP rate is sent as an event
    // and the command still succeeds.
    report_nbp_rate_error(events, *result);
    return records::to_json_value(result->invoice);
}

}  // namespace fakton::commands::invoices
