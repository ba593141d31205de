/*
 * Takes a create request through validation, numbering, pricing, snapshots and exchange rates, and
 * stores the invoice in one immediate transaction. create_invoice_core and
 * create_invoice_core_derived differ only in how they choose the treatment of country codes; both
 * end in create_invoice_core_inner, whose steps depend on their order. Everything that can be
 * refused from the request is settled before the transaction opens, while the number of an issued
 * invoice is settled inside it, under the write lock. The NBP rate of the issue date is added
 * after the commit, and its failure is reported beside the saved invoice. The last functions build
 * the reply and its warnings.
 */
#include "commands/invoices/create.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include <spdlog/fmt/fmt.h>
#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "commands/contractors.hpp"
#include "commands/invoices/calc.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/create_write.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/nbp.hpp"
#include "nbp/rates.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/invoices/pricing.hpp"
#include "commands/invoices/read.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "tables/country_codes.hpp"
#include "tables/vat_eu.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/payment_methods.hpp"
#include "db/pool.hpp"
#include "db/payment_adjustments.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using additional_subjects::SubjectCountryMode;
using db::models::ContractorSnapshot;
using db::models::CreateInvoiceLinePayload;
using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

constexpr const char* kCreateLogTarget = "app_lib::commands::invoices::create";
// Must stay a prefix of the line name written by deduction_lines_of. A request that sends such
// lines back is then recognised as already holding its deductions, and they are not generated a
// second time.
constexpr std::string_view kDeductionPrefix = "Rozliczenie zaliczki";

std::shared_ptr<fakton::util::log::Logger> create_logger() { return util::log::get(kCreateLogTarget); }

// The view borrows the text of the optional, so it holds only while that optional is alive and
// unchanged. Passing a temporary would leave it dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (text) return std::string_view(*text);
    return std::nullopt;
}

// log_format reaches the logger at run time, so the compiler does not check it: it needs one {}
// for the error. The message is logged before it is moved into the result.
util::Result<CreateInvoiceResult> refused(std::string_view log_format, std::string error) {
    create_logger()->warn(fmt::runtime(log_format), error);
    return std::unexpected(std::move(error));
}

// Falls back to the text as given when it has no canonical form. The result is empty when that
// text does not parse either, and callers turn this into issue_date_refusal.
std::optional<std::chrono::year_month_day> issue_date_of(const CreateInvoicePayload& request) {
    return parse_issue_date(db::models::canonical_date(request.issue_date).value_or(request.issue_date));
}

std::string issue_date_refusal(const CreateInvoicePayload& request) {
    return fmt::format("Nieprawidłowy format {}: oczekiwano RRRR-MM-DD, otrzymano '{}'", db::models::kIssueDateField,
                       request.issue_date);
}

// One advance named by a settlement, with its VAT rows, checked against the settlement.
util::Result<std::vector<CreateInvoiceLinePayload>> deduction_lines_of(db::Connection& conn, std::int64_t company_id,
                                                                       std::int64_t advance_id,
                                                                       std::string_view settlement_currency) {
    // Declared outside the first try block because the second query's line names and the last
    // error message need it too.
    std::string number;
    try {
        auto st = conn.prepare(
            "SELECT id, invoice_number, invoice_type, ksef_status, currency_code, company_id FROM invoices "
            "WHERE id = ?");
        st->bind(1, advance_id);
        // The checks go from existence to owner, type, KSeF status and currency, so the message
        // names the most basic obstacle. An advance without an owner is refused like one of
        // another company.
        if (!st->executeStep()) return std::unexpected(fmt::format("Faktura zaliczkowa o ID {} nie istnieje", advance_id));
        number = st->getColumn(1).getString();
        const std::string type = st->getColumn(2).getString();
        const std::string status = st->getColumn(3).getString();
        const std::string currency = st->getColumn(4).getString();
        const SQLite::Column owner = st->getColumn(5);
        if (owner.isNull() || owner.getInt64() != company_id)
            return std::unexpected(fmt::format("Faktura zaliczkowa {} nie należy do aktywnej firmy", advance_id));
        if (type != "ADVANCE")
            return std::unexpected(fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: {})", advance_id, type));
        // Two statuses count as accepted by KSeF. An advance in another state cannot be deducted
        // yet.
        if (status != "accepted" && status != "synced")
            return std::unexpected(
                fmt::format("Faktura zaliczkowa {} musi być zaakceptowana przez KSeF (status: {})", number, status));
        // Compared as exact text. The net amounts are copied without conversion, so a EUR advance
        // deducted from a PLN settlement would subtract the wrong value.
        if (currency != settlement_currency)
            return std::unexpected(fmt::format(
                "Faktura zaliczkowa nr {} (ID {}) ma walutę {}, a faktura rozliczeniowa {}. Rozliczenie zaliczek w "
                "różnych walutach wymaga ręcznego podania pozycji potrąceń.",
                number, advance_id, currency, settlement_currency));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }

    std::vector<CreateInvoiceLinePayload> lines;
    try {
        // One deduction line is made for each row of the advance's VAT summary. An advance with
        // 1000.00 net at "23" and 500.00 at "8" gives two lines of quantity 1 priced -1000.00 and
        // -500.00, so each rate is reduced by its own share. The order is that of the rate as
        // stored.
        auto st = conn.prepare("SELECT vat_rate, net_amount FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate");
        st->bind(1, advance_id);
        while (st->executeStep()) {
            const SQLite::Column rate = st->getColumn(0);
            const SQLite::Column net = st->getColumn(1);
            // SQLite would read a NULL amount as 0, and the deduction would silently shrink, so
            // the row is refused instead.
            if (rate.isNull() || net.isNull())
                return std::unexpected(fmt::format("Nieczytelny wiersz podsumowania VAT faktury zaliczkowej {}", advance_id));
            CreateInvoiceLinePayload line;
            line.name = fmt::format("Rozliczenie zaliczki nr {}", number);
            line.unit = "szt.";
            line.quantity = 1.0;
            line.unit_net_price = -net.getDouble();
            line.vat_rate = rate.getString();
            lines.push_back(std::move(line));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Returning an empty list would let the settlement charge the full price as if no advance had
    // been paid, so the user is asked to act.
    if (lines.empty())
        return std::unexpected(fmt::format(
            "Faktura zaliczkowa nr {} (ID {}) nie posiada podsumowania VAT — nie można wygenerować pozycji potrąceń. "
            "Dodaj pozycje potrąceń ręcznie lub napraw fakturę zaliczkową.",
            number, advance_id));
    return lines;
}

// Checks a number the request gives: none when it gives none (the number is then allocated
// inside the write transaction), else the number without surrounding blanks unless it repeats
// a stored document. A blank number counts as none.
util::Result<std::optional<std::string>> check_given_number(const db::Pool& pool, std::int64_t company_id,
                                                            const CreateInvoicePayload& request,
                                                            records::Direction direction) {
    // A blank number is treated like a missing one, so an empty form field leads to automatic
    // numbering.
    const bool given = request.invoice_number && !util::text_util::is_blank(*request.invoice_number);
    if (!given) {
        // The dates passed their check already; the canonical form reads as a date.
        if (!issue_date_of(request)) return std::unexpected(issue_date_refusal(request));
        return std::optional<std::string>{};
    }
    std::string number(util::text_util::trim(*request.invoice_number));
    // This skips only the duplicate search here. For an issued invoice
    // settle_issued_number_in_transaction still compares the number with the stored ones later.
    if (request.allow_duplicate) return std::optional<std::string>(std::move(number));
    auto nip = resolve_contractor_nip(pool, company_id, request);
    if (!nip) return std::unexpected(std::move(nip.error()));
    // The query uses the trimmed number, so surrounding spaces cannot hide a repeat. The
    // contractor's NIP and name go along to describe the other party, and the kind separates
    // pro-formas from invoices.
    const DuplicateQuery query{
        .invoice_number = number,
        .direction = direction,
        .contractor_nip = std::move(*nip),
        .contractor_name = request.contractor_name,
        .document_kind = request.is_proforma ? records::DocumentKind::proforma : records::DocumentKind::invoice,
        .exclude_id = std::nullopt,
        .issue_date = request.issue_date,
    };
    auto duplicate = find_duplicate_invoice(pool, company_id, query);
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));
    if (const auto& same = *duplicate) return std::unexpected(duplicate_invoice_error(*same));
    return std::optional<std::string>(std::move(number));
}

// The number of an issued invoice, settled on the connection of the write transaction, which
// holds the database's write lock: an allocated number is past every number stored so far,
// and a given one is refused when another issued invoice of its year holds it, whatever the
// request allows (two issued invoices never share a number).
util::Result<std::string> settle_issued_number_in_transaction(db::Connection& conn, std::int64_t company_id,
                                                              const CreateInvoicePayload& request,
                                                              records::InvoiceType type,
                                                              const std::optional<std::string>& given,
                                                              std::int64_t min_seq) {
    // May be empty, which matters only for an allocated number: a given one can still be compared
    // by the year text below.
    const auto date = issue_date_of(request);
    if (!given) {
        if (!date) return std::unexpected(issue_date_refusal(request));
        // min_seq is 1 on the first attempt. After a number was refused by the unique index it is
        // one past that number, so the next attempt cannot choose it again.
        return allocate_auto_invoice_number(conn, company_id, type, *date, min_seq);
    }
    // Without a parsed date the first four characters serve as the year, so "2024-03-05" gives
    // "2024" either way.
    const std::string year = date ? fmt::format("{:04}", static_cast<int>(date->year())) : request.issue_date.substr(0, 4);
    auto clash = find_issued_number_clash(conn, company_id, *given, year, std::nullopt, false);
    if (!clash) return std::unexpected(std::move(clash.error()));
    if (const auto& same = *clash) return std::unexpected(duplicate_invoice_error(*same));
    return *given;
}

}  // namespace

// Replaces the country code in place and then checks the free address lines, which therefore see
// the normalized code. With a stored code the update variant is used, which takes both the new and
// the stored value. Having no snapshot counts as success.
util::Result<void> normalize_snapshot_country(std::optional<ContractorSnapshot>& snapshot,
                                              const std::optional<std::string>& stored_code) {
    if (!snapshot) return {};
    auto code = stored_code
                    ? tables::country_codes::normalize_country_code_for_update(snapshot->country_code, *stored_code)
                    : tables::country_codes::normalize_country_code(snapshot->country_code);
    if (!code) return std::unexpected(std::move(code.error()));
    snapshot->country_code = std::move(*code);
    return snapshot->validate_free_address_lines();
}

std::optional<CorrectedInvoiceBuyer> corrected_invoice_buyer(const db::Pool& pool, std::int64_t company_id,
                                                             const CreateInvoicePayload& request) {
    const std::vector<std::int64_t>* corrected_ids = corrected_invoice_ids(request);
    if (corrected_ids == nullptr) return std::nullopt;
    // Relies on a non-null list holding at least one id. With several corrected invoices the buyer
    // is taken from the first.
    const std::int64_t first = corrected_ids->front();
    auto corrected = fetch_invoice_details(pool, first, company_id);
    // A corrected invoice that cannot be read is named by the links' own check.
    if (!corrected || !corrected->contractor_snapshot) return std::nullopt;
    return CorrectedInvoiceBuyer{.contractor_id = corrected->invoice.contractor_id,
                                 .snapshot = std::move(*corrected->contractor_snapshot)};
}

// Touches only a snapshot of type "VAT_EU" that has a value. The identifier is rewritten as
// country code followed by number, so code "DE" and number "123456789" are stored as
// "DE123456789".
util::Result<void> normalize_snapshot_vat_eu(std::optional<ContractorSnapshot>& snapshot) {
    if (!snapshot || snapshot->tax_id_type != "VAT_EU" || !snapshot->tax_id_value) return {};
    auto id = tables::vat_eu::parse_vat_eu_id(*snapshot->tax_id_value);
    if (!id) return std::unexpected(fmt::format("Kontrahent \"{}\": {}", snapshot->name, id.error()));
    snapshot->tax_id_value = id->code + id->number;
    return {};
}

// Fills in place the rates the caller left out and keeps those it gave. The currency is compared
// in upper case, so "pln" needs no rate either. On failure the request is unchanged, which lets
// the caller go on without a rate.
util::Result<void> fetch_missing_exchange_rates(nbp::NbpRates& rates, CreateInvoicePayload& request,
                                                std::string_view currency_code, std::string_view operation) {
    if (util::text_util::to_upper_ascii(currency_code) == "PLN") return {};
    // VAT is stated in PLN at NBP's rate whatever rate the parties agreed.
    const bool bears_vat = !is_margin_request(request) &&
                           std::any_of(request.line_items.begin(), request.line_items.end(),
                                       [](const auto& line) { return vat_fraction(line.vat_rate) > 0.0; });
    // An agreed rate alone is enough only when no line bears VAT. Given 4.30 and a line at "23",
    // NBP is still asked: 4.30 stays the invoice's rate and only vat_exchange_rate is filled. With
    // lines at "zw" alone the function returns here.
    if (request.exchange_rate_info && (!bears_vat || request.vat_exchange_rate)) return {};
    // The rate of the day the law names: the sale's, or the issue's when the invoice comes first.
    const std::string rate_date = rate_reference_date(request.sale_date, request.issue_date);
    auto rate = rates.fetch(currency_code, rate_date);
    if (!rate)
        return std::unexpected(fmt::format("Nie udało się pobrać kursu NBP dla {}: {}", currency_code, rate.error()));
    create_logger()->info("{}: auto-fetched NBP rate for {} ({}): {} ({}, {})", operation, currency_code, rate_date,
                          rate->rate, rate->date, rate->table_no);
    // The two rates are filled independently, so a VAT rate from the caller survives when only the
    // invoice's rate is missing.
    if (!request.exchange_rate_info)
        request.exchange_rate_info = db::models::ExchangeRateInfo{rate->rate, rate->date, rate->table_no};
    if (bears_vat && !request.vat_exchange_rate) request.vat_exchange_rate = rate->rate;
    return {};
}

// Returns the lines without adding them to the request; the caller appends them. The list is empty
// when there is nothing to generate, and one failing advance fails the whole call.
util::Result<std::vector<CreateInvoiceLinePayload>> generate_advance_deduction_lines(
    const db::Pool& pool, std::int64_t company_id, const CreateInvoicePayload& request) {
    std::size_t manual = 0;
    // A line counts as manual only with both a negative price and the prefix. A single one
    // switches generation off for all advances, since the rest could otherwise be deducted twice.
    for (const CreateInvoiceLinePayload& line : request.line_items)
        if (line.unit_net_price < 0.0 && line.name.starts_with(kDeductionPrefix)) ++manual;
    if (manual > 0) {
        create_logger()->info(
            "Skipping auto-generation of deduction lines: caller provided {} manual deduction line(s)", manual);
        return std::vector<CreateInvoiceLinePayload>{};
    }
    if (!db::models::holds_entries(request.advance_invoice_ids)) return std::vector<CreateInvoiceLinePayload>{};

    // One connection serves all the advances and goes back to the pool when the function returns.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string currency = request.currency_code.value_or("PLN");
    std::vector<CreateInvoiceLinePayload> generated;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): holds_entries checked both levels
    for (const std::int64_t advance_id : **request.advance_invoice_ids) {
        auto lines = deduction_lines_of(**conn, company_id, advance_id, currency);
        if (!lines) return std::unexpected(std::move(lines.error()));
        // Lines keep the order in which the request names the advances.
        for (auto& line : *lines) generated.push_back(std::move(line));
    }
    return generated;
}

util::Result<SourceDocumentCountryCodes> source_document_country_codes(const db::Pool& pool, std::int64_t invoice_id,
                                                                       std::int64_t company_id) {
    constexpr const char* context = "Nie udało się odczytać dokumentu źródłowego";
    SourceDocumentCountryCodes codes;
    {
        // This block returns the connection to the pool before the subject codes are read. That
        // call takes the pool itself, so one request need not hold two connections at once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            auto st = (*conn)->prepare("SELECT contractor_country_code FROM invoices WHERE id = ? AND company_id = ?");
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            // A document of another company gives the same message as a missing one.
            if (!st->executeStep())
                return std::unexpected(std::string("Dokument źródłowy nie istnieje lub nie należy do aktywnej firmy"));
            // A NULL code leaves the field empty, and normalize_snapshot_country then applies the
            // ordinary rule instead of the update rule.
            if (!st->getColumn(0).isNull()) codes.contractor_country_code = st->getColumn(0).getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
    }
    auto subjects = additional_subjects::stored_invoice_subject_country_codes(pool, invoice_id);
    if (!subjects) return std::unexpected(std::move(subjects.error()));
    codes.subject_codes = std::move(*subjects);
    return codes;
}

util::Result<CreateInvoiceResult> create_invoice_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                      std::int64_t company_id, CreateInvoicePayload request,
                                                      const InTransactionStep* step) {
    // The stored country codes come from one source only, so naming both an invoice and a template
    // is refused before anything is read.
    if (request.derived_from_invoice_id && request.derived_from_template_id)
        return std::unexpected(
            std::string("Payload wskazuje dwa dokumenty źródłowe naraz — podaj fakturę albo szablon."));

    // Without a source document this keeps its default mode and holds no stored codes.
    SubjectCountryInput subjects;
    if (request.derived_from_invoice_id) {
        auto codes = source_document_country_codes(pool, *request.derived_from_invoice_id, company_id);
        if (!codes) return std::unexpected(std::move(codes.error()));
        // KeepStored hands the source's codes on, so the checks can compare a code in the request
        // with the one already stored.
        subjects = {SubjectCountryMode::KeepStored, std::move(codes->contractor_country_code),
                    std::move(codes->subject_codes)};
    } else if (request.derived_from_template_id) {
        constexpr const char* context = "Nie udało się odczytać szablonu źródłowego";
        {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
            try {
                // The template must be active and belong to the company. Only its existence is
                // checked here; its subject codes are read afterwards, once this connection is
                // back in the pool.
                auto st = (*conn)->prepare(
                    "SELECT id FROM invoice_templates WHERE id = ? AND company_id = ? AND is_active = 1");
                st->bind(1, *request.derived_from_template_id);
                st->bind(2, company_id);
                if (!st->executeStep())
                    return std::unexpected(std::string("Szablon nie istnieje lub nie należy do aktywnej firmy"));
            } catch (const std::exception& e) {
                return std::unexpected(util::log_and_err(context, e.what()));
            }
        }
        auto codes = additional_subjects::stored_template_subject_country_codes(pool, *request.derived_from_template_id);
        if (!codes) return std::unexpected(std::move(codes.error()));
        // No contractor code is passed from a template, so the buyer's country goes through the
        // ordinary normalization.
        subjects = {SubjectCountryMode::KeepStored, std::nullopt, std::move(*codes)};
    }
    return create_invoice_core_inner(pool, rates, company_id, std::move(request), std::move(subjects), step);
}

util::Result<CreateInvoiceResult> create_invoice_core_derived(const db::Pool& pool, nbp::NbpRates& rates,
                                                              std::int64_t company_id, CreateInvoicePayload request,
                                                              std::optional<std::string> source_contractor_country_code,
                                                              const InTransactionStep* step) {
    // The subject codes stay empty because derived mode skips the check that would use them.
    return create_invoice_core_inner(pool, rates, company_id, std::move(request),
                                     {SubjectCountryMode::Derived, std::move(source_contractor_country_code), {}}, step);
}

// The request is taken by value and changed on the way: adjustments are prepared, deduction lines
// appended, rates and buyer filled in. Later steps read these changes, so moving a step changes
// what the following ones see. An error before the transaction leaves no invoice behind.
util::Result<CreateInvoiceResult> create_invoice_core_inner(const db::Pool& pool, nbp::NbpRates& rates,
                                                            std::int64_t company_id, CreateInvoicePayload request,
                                                            SubjectCountryInput subjects,
                                                            const InTransactionStep* step) {
    // Runs first, because the defaults and all the checks below read the prepared request.
    prepare_invoice_request(request);

    // 1. Defaults.
    const std::string currency_code = request.currency_code.value_or("PLN");
    const std::string payment_method = request.payment_method.value_or("transfer");
    const records::Direction direction = request.direction.value_or(records::Direction::issued);
    const records::InvoiceType invoice_type = request.invoice_type.value_or(records::InvoiceType::VAT);

    // 2. Payment form ("other" waits for the accounts).
    if (payment_method != "other") {
        // Called for its verdict only; the converted form is dropped. The form "other" is judged
        // with the accounts further down, in effective_payment_description.
        if (auto ok = db::payment_methods::to_fa3_form(payment_method, view_of(request.payment_description)); !ok)
            return refused("create_invoice payment method validation failed: {}", std::move(ok.error()));
    }

    // 3. The request's own rules, in order.
    if (auto ok = request.validate_annotations(); !ok)
        return refused("create_invoice annotation validation failed: {}", std::move(ok.error()));
    if (auto ok = request.validate_line_items(); !ok)
        return refused("create_invoice line item validation failed: {}", std::move(ok.error()));
    {
        // The block keeps line_deposits alive while automatic_reason refers to its reason. The
        // deposits are prepared first, so that prepare_input knows which reason belongs to the
        // automatic adjustment.
        const auto line_deposits = request.prepare_line_deposits();
        std::optional<std::string_view> automatic_reason;
        if (line_deposits) automatic_reason = line_deposits->reason;
        auto prepared =
            db::payment_adjustments::prepare_input(std::move(request.payment_adjustments), automatic_reason);
        if (!prepared) return refused("create_invoice payment adjustment validation failed: {}", prepared.error());
        request.payment_adjustments = std::move(*prepared);
    }
    if (auto ok = request.validate_contractor_fields(); !ok)
        return refused("create_invoice validation failed: {}", std::move(ok.error()));
    // A derived document carries the entries of its source as stored, so they are not judged again
    // by the rules for new input.
    if (subjects.mode != SubjectCountryMode::Derived) {
        if (auto ok = additional_subjects::validate_additional_subjects(request.additional_subjects, subjects.mode,
                                                                        subjects.subject_codes);
            !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = request.validate_dates(); !ok)
        return refused("create_invoice validation failed: {}", std::move(ok.error()));
    // The dates passed their check; the canonical form reads as a date.
    const auto issue_day = issue_date_of(request);
    if (!issue_day) return refused("create_invoice validation failed: {}", issue_date_refusal(request));

    // 4. Deduction lines of a settlement.
    if (invoice_type == records::InvoiceType::SETTLEMENT && db::models::holds_entries(request.advance_invoice_ids)) {
        // Appended behind the request's own lines and before pricing, so the VAT summary and the
        // totals already contain the deductions.
        auto deductions = generate_advance_deduction_lines(pool, company_id, request);
        if (!deductions) return std::unexpected(std::move(deductions.error()));
        for (auto& line : *deductions) request.line_items.push_back(std::move(line));
    }

    // 5. Number: a given one is checked here, an issued invoice's is settled again (or
    // allocated) inside the write transaction.
    const bool number_in_transaction = step != nullptr && step->settles_number;
    const bool issued_invoice = direction == records::Direction::issued && !request.is_proforma;
    auto given_number = number_in_transaction ? util::Result<std::optional<std::string>>(std::optional<std::string>{})
                                              : check_given_number(pool, company_id, request, direction);
    if (!given_number) return std::unexpected(std::move(given_number.error()));
    // These documents do not go through settle_issued_number_in_transaction, so a missing number
    // has to be allocated here, before the write.
    if (!number_in_transaction && !issued_invoice && !*given_number) {
        // A received invoice or a pro-forma without a number of its own: numbered as before.
        auto allocated = allocate_auto_invoice_number(pool, company_id, invoice_type, *issue_day);
        if (!allocated) return std::unexpected(std::move(allocated.error()));
        *given_number = std::move(*allocated);
    }

    // 6. Line prices, amounts, summary and totals.
    auto priced = price_lines(request.line_items, is_margin_request(request));
    // Refused here, unusable line prices stop the request before any account or contractor is
    // read.
    if (!priced) return std::unexpected(std::move(priced.error()));

    // 7, 8. Accounts and the payment description stored with them.
    auto accounts = resolve_bank_accounts_for_create(pool, company_id, request);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    // Needs the resolved snapshots, not the request entries, because an entry may name a stored
    // account by id only.
    if (auto ok = check_account_numbers(*accounts, direction, currency_code); !ok)
        return refused("create_invoice account validation failed: {}", std::move(ok.error()));
    // Takes the accounts as well, since the description stored with the form "other" depends on
    // them. This is why the early check left that form out.
    auto payment_description = db::bank_account_kinds::effective_payment_description(
        payment_method, view_of(request.payment_description), *accounts);
    if (!payment_description)
        return refused("create_invoice payment method validation failed: {}", std::move(payment_description.error()));

    // 9. Contractor snapshot.
    std::optional<ContractorSnapshot> contractor;
    // A stored contractor wins over typed fields. Its snapshot is used as fetched, and only a
    // typed one passes through the country normalization.
    if (request.contractor_id) {
        auto snapshot = fetch_contractor_snapshot(pool, *request.contractor_id, company_id);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        contractor = std::move(*snapshot);
    } else {
        contractor = request.to_contractor_snapshot();
        if (auto ok = normalize_snapshot_country(contractor, subjects.contractor_country_code); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    // An issued correction given no buyer corrects the invoice of its corrected invoice's buyer.
    if (!contractor)
        if (auto buyer = corrected_invoice_buyer(pool, company_id, request)) {
            // Taking over the id as well ties the correction to the same contractor and keeps the
            // save step below from adding that buyer again.
            contractor = std::move(buyer->snapshot);
            request.contractor_id = buyer->contractor_id;
        }
    // A derived document keeps the identifier its source states.
    if (subjects.mode != SubjectCountryMode::Derived)
        if (auto ok = normalize_snapshot_vat_eu(contractor); !ok) return std::unexpected(std::move(ok.error()));

    // 10. Exchange rate: a foreign document without one takes NBP's, and so does its VAT.
    // An issued draft is saved even when NBP cannot be reached: the missing rate (NULL) is
    // fetched by the background pass or at finalisation, which refuses without it.
    const bool foreign = util::text_util::to_upper_ascii(currency_code) != "PLN";
    std::optional<std::string> rate_missing;
    // A received invoice stops here, while an issued one goes on with rate_missing set. That value
    // later skips the second NBP request and ends up in the result as nbp_rate_error.
    if (auto ok = fetch_missing_exchange_rates(rates, request, currency_code, "create_invoice"); !ok) {
        if (direction != records::Direction::issued) return std::unexpected(std::move(ok.error()));
        create_logger()->warn("create_invoice: saved without the exchange rate: {}", ok.error());
        // The flag tells the notice whether the agreed rate was given, in which case only the rate
        // for VAT is lacking.
        rate_missing = saved_without_exchange_rate_notice(currency_code, request.exchange_rate_info.has_value());
    }
    // With the fetch failed and no rate given there is nothing to validate. A rate from the caller
    // is still checked even when the VAT rate could not be fetched.
    if (!rate_missing || request.exchange_rate_info)
        if (auto ok = request.validate_exchange_rate_fields(); !ok)
            return refused("create_invoice validation failed: {}", std::move(ok.error()));

    // What the invoice may hold, judged on the document as it is about to be written. NBP, just
    // found unreachable, is not asked again (its rate is judged at finalisation).
    const InvoiceRuleContext rule_context{
        .pool = pool, .rates = rate_missing ? nullptr : &rates, .company_id = company_id};
    // Placed after the lines, buyer and rates are settled, and before the contractor is saved, so
    // a refused invoice adds nothing to the contractor list.
    if (auto ok = check_invoice_rules(rule_context, {.request = request, .contractor = contractor}); !ok)
        return std::unexpected(std::move(ok.error()));

    // 11. The typed contractor saved to the list when asked.
    std::optional<std::int64_t> contractor_id = request.contractor_id;
    // Applies only to a buyer without an id. The save uses the pool and comes before the invoice's
    // transaction, so it does not depend on how that transaction ends.
    if (request.save_contractor && !request.contractor_id) {
        if (!contractor) {
            create_logger()->warn("save_contractor=true but snapshot is None; validation should have caught this");
        } else {
            auto saved = upsert_contractor_from_snapshot(pool, *contractor, company_id);
            if (!saved) return std::unexpected(std::move(saved.error()));
            contractor_id = *saved;
        }
    }

    // 12. The stored account each snapshot came from.
    std::vector<std::optional<std::int64_t>> account_ids;
    // Follows the same precedence as resolve_bank_accounts_for_create, the list before the single
    // id, because ids and snapshots are paired by position. An inline entry contributes an empty
    // id.
    if (!request.bank_accounts.empty()) {
        for (const auto& entry : request.bank_accounts) account_ids.push_back(entry.bank_account_id);
    } else if (request.bank_account_id) {
        account_ids.push_back(request.bank_account_id);
    }

    // Holds pointers to request and priced, so both must outlive the loop below. For an issued
    // invoice the number set here may be empty; it is replaced inside the transaction before
    // apply_create runs.
    NewInvoiceWrite write{
        .company_id = company_id,
        .request = &request,
        .invoice_number = given_number->value_or(std::string()),
        .direction = direction,
        .invoice_type = invoice_type,
        .currency_code = currency_code,
        .payment_method = payment_method,
        .payment_description = std::move(*payment_description),
        .contractor_id = contractor_id,
        .contractor = std::move(contractor),
        .priced = &*priced,
        .bank_accounts = std::move(*accounts),
        .bank_account_ids = std::move(account_ids),
        .subject_mode = subjects.mode,
        .stored_subject_codes = std::move(subjects.subject_codes),
    };

    // 13 to 17. One immediate transaction: number, write, read back, commit. The unique index
    // on issued numbers is the last word: should it still refuse an allocated number, the
    // whole transaction is tried again past that number.
    InvoiceWithDetails invoice;
    constexpr int kNumberAttempts = 5;
    std::int64_t min_seq = 1;
    // Each pass opens its own connection and transaction. A pass ends by committing and leaving
    // the loop, by returning an error, or by continuing with a higher min_seq after a refused
    // allocated number.
    for (int attempt = 1;; ++attempt) {
        constexpr const char* begin_context = "Nie udało się rozpocząć transakcji tworzenia dokumentu";
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(begin_context, conn.error()));
        // An immediate transaction takes the write lock at once, so no other writer can store a
        // number between the allocation and the insert. The guard is declared after the connection
        // and thus destroyed first, which rolls back before the connection is returned.
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(util::log_and_err(begin_context, tx.error()));

        // The caller's writes come before the invoice so that they share its fate: any later
        // failure in this pass undoes them too. The step runs again if the pass is repeated.
        if (step != nullptr && step->run) {
            auto settled = step->run(**conn);
            if (!settled) return std::unexpected(std::move(settled.error()));  // the guard rolls back
            if (step->settles_number) {
                auto& number = *settled;
                // A step that promises the number but returns none is refused, since the invoice
                // would otherwise be written with an empty one.
                if (!number) return std::unexpected(std::string("Numer dokumentu nie został ustalony"));
                write.invoice_number = std::move(*number);
            }
        }
        // Marks a number chosen here. Only such a number may be replaced by a higher one; a number
        // from the user or from the step is refused instead.
        const bool allocated = issued_invoice && !number_in_transaction && !*given_number;
        if (issued_invoice && !number_in_transaction) {
            auto settled = settle_issued_number_in_transaction(**conn, company_id, request, invoice_type,
                                                               *given_number, min_seq);
            if (!settled) return refused("create_invoice number refused: {}", std::move(settled.error()));
            write.invoice_number = std::move(*settled);
        }
        // An issued invoice keeps its period's number mark, so the next number need not read
        // the period's numbers.
        std::optional<NumberMark> mark;
        // Taken before the insert and stored only after it succeeded, together with the new id.
        // Both happen in this transaction, so a rollback leaves no mark for an invoice that does
        // not exist.
        if (issued_invoice) mark = number_mark_before_write(**conn, company_id, invoice_type, request.issue_date);
        auto id = apply_create(**conn, write);
        if (!id && issued_invoice && is_issued_number_taken(id.error())) {
            create_logger()->error("create_invoice: the unique index refused the issued number '{}' (attempt {}): {}",
                                   write.invoice_number, attempt, id.error());
            // The pattern of the numbering is needed to read the sequence back out of the refused
            // text. When either step fails, seq is empty and no further attempt is made.
            const auto resolved = resolve_next_sequence(pool, company_id, invoice_type, *issue_day);
            const auto seq = resolved ? parse_seq_from_invoice_number(resolved->pattern, write.invoice_number)
                                      : std::nullopt;
            // If the index refuses an allocated number with sequence 17, min_seq becomes 18 and
            // the next pass allocates from there. The fifth refusal is returned as an error.
            if (allocated && seq && attempt < kNumberAttempts) {
                min_seq = *seq + 1;
                continue;  // the guard rolls this attempt back
            }
            return std::unexpected(
                issued_number_taken_message(**conn, company_id, write.invoice_number, request.issue_date, std::nullopt));
        }
        if (id && mark) keep_number_mark(**conn, *mark, *id);
        // Starts as an error because the result has no other value yet; each branch below replaces
        // it.
        util::Result<InvoiceWithDetails> written = std::unexpected(std::string());
        // after_write runs only for an inserted invoice, still within the transaction, and its
        // error undoes the insert as well. A missing hook counts as success.
        if (!id) {
            written = std::unexpected(std::move(id.error()));
        } else if (auto after =
                       step != nullptr && step->after_write ? step->after_write(**conn, *id) : util::Result<void>();
                   !after) {
            written = std::unexpected(std::move(after.error()));
        } else {
            // Read on the same connection, which sees its own uncommitted rows. An invoice that
            // cannot be read back is therefore never committed.
            written = fetch_invoice_details_conn(**conn, *id, company_id);
            if (!written)
                written = std::unexpected(
                    fmt::format("Nie udało się odczytać zapisanego dokumentu — zapis wycofany: {}", written.error()));
        }
        if (!written) {
            create_logger()->warn("create_invoice: tworzenie dokumentu wycofane w całości: {}", written.error());
            return std::unexpected(std::move(written.error()));  // the guard rolls the transaction back
        }
        if (auto committed = tx->commit(); !committed) {
            // The guard still holds the transaction and rolls it back before the connection
            // returns to the pool.
            return std::unexpected(util::log_and_err("Nie udało się zatwierdzić tworzenia dokumentu", committed.error()));
        }
        // Handed out only after the commit, so the result cannot describe an invoice that was
        // rolled back.
        invoice = std::move(*written);
        break;
    }

    // 18. The NBP rate of the issue date, after the commit.
    CreateInvoiceResult result{
        .invoice = std::move(invoice), .line_snap_info = priced->snap_info(), .nbp_rate_error = rate_missing};
    // This rate may differ from the one fetched earlier: for a sale on 10 May and an issue on 20
    // May, the earlier request asks for the sale's day and this one for the issue's. A PLN invoice
    // needs neither, and after a failed fetch NBP is not asked again.
    if (foreign && !rate_missing) {
        // A failure goes into nbp_rate_error and the saved invoice stays. An empty success keeps
        // the invoice as read before the commit.
        auto stored = store_nbp_rate_for_new_document(pool, rates, company_id, result.invoice.invoice.id,
                                                      result.invoice.invoice.invoice_number, currency_code,
                                                      request.issue_date);
        if (!stored)
            result.nbp_rate_error = std::move(stored.error());
        else if (auto& updated = *stored)
            result.invoice = std::move(*updated);
    }
    return result;
}

// Has three outcomes: the invoice read again with its rate, an empty optional when the rate was
// stored but the reading failed, and an error when the rate could not be fetched or stored.
util::Result<std::optional<InvoiceWithDetails>> store_nbp_rate_for_new_document(
    const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id, std::int64_t invoice_id,
    const std::string& invoice_number, const std::string& currency_code, const std::string& issue_date) {
    auto rate = rates.fetch(currency_code, issue_date);
    if (!rate) {
        create_logger()->warn("Failed to fetch NBP rate for new document {} ({} {}): {}", invoice_id, currency_code,
                              issue_date, rate.error());
        return std::unexpected(std::move(rate.error()));
    }
    // The order must match the condition of IdAndCompany: the invoice first, then the company.
    const nbp::NbpConditionParam params[] = {invoice_id, company_id};
    auto changed = nbp::store_invoice_nbp_rate(pool, nbp::NbpRateTarget::IdAndCompany, *rate, params);
    if (!changed) {
        create_logger()->warn("Failed to store NBP rate for new document {}: {}", invoice_id, changed.error());
        return std::unexpected(std::move(changed.error()));
    }
    // Zero changed rows mean that no invoice of this company has the id, so the rate was not
    // stored and the caller has to learn of it.
    if (*changed != 1) {
        auto message = fmt::format("Kurs NBP nie został zapisany ({} wierszy dla id={})", *changed, invoice_id);
        create_logger()->warn("{}", message);
        return std::unexpected(std::move(message));
    }
    auto reread = fetch_invoice_details(pool, invoice_id, company_id);
    if (!reread) {
        create_logger()->warn(
            "create_invoice: dokument {} (id={}) zapisany z kursem NBP, ale ponowny odczyt nie powiódł się — wynik bez "
            "kursu: {}",
            invoice_number, invoice_id, reread.error());
        // Not an error, because the rate is in the database. Reporting one would announce a
        // missing rate that is not missing.
        return std::optional<InvoiceWithDetails>{};
    }
    return std::optional<InvoiceWithDetails>(std::move(*reread));
}

// Emits nothing when the result carries no rate error, so callers can pass each successful result
// without a check of their own.
void report_nbp_rate_error(core_events::EventSink& events, const CreateInvoiceResult& result) {
    if (!result.nbp_rate_error) return;
    events.emit(records::Event::InvoiceNbpRateMissing,
                core_events::to_payload(nbp::nbp_rate_missing_payload(result.invoice, *result.nbp_rate_error)));
}

// Joins the warnings in a fixed order: supplier accounts, then NIP, then correction lines. They
// are advice on a document already saved and do not change it.
std::vector<std::string> saved_document_warnings(const db::Pool& pool, const InvoiceWithDetails& document) {
    std::vector<std::string> warnings = received_account_warnings(document.bank_accounts, document.invoice.direction);
    for (std::string& warning : received_nip_warnings(document)) warnings.push_back(std::move(warning));
    for (std::string& note : correction_line_notes(pool, document)) warnings.push_back(std::move(note));
    return warnings;
}

// The ordered form keeps the record's fields in their order and puts the warnings last. The key is
// left out when there are none, so a reader must treat its absence as an empty list.
nlohmann::ordered_json saved_document_reply(const db::Pool& pool, const InvoiceWithDetails& document) {
    nlohmann::ordered_json reply = records::to_ordered_json(document);
    if (auto warnings = saved_document_warnings(pool, document); !warnings.empty())
        reply["warnings"] = std::move(warnings);
    return reply;
}

// Reads the payload before asking for the active company, so a malformed request is reported
// first. The event and the warnings follow only after the invoice is saved, and neither turns the
// saved invoice into a failure.
util::Result<nlohmann::ordered_json> create_invoice(app_state::AppState& state, core_events::EventSink& events,
                                                    const nlohmann::json& args) {
    auto payload = records::read_ipc_arg<db::models::CreateInvoicePayload>(args, "payload", "create_invoice");
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto result = create_invoice_core(state.db(), state.nbp, *company_id, std::move(*payload));
    if (!result) return std::unexpected(std::move(result.error()));
    report_nbp_rate_error(events, *result);
    return saved_document_reply(state.db(), result->invoice);
}

}  // namespace fakton::commands::invoices
