#include "commands/invoices/invoice_rules.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/read.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::CreateInvoicePayload;

constexpr const char* kLogTarget = "app_lib::commands::invoices::rules";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kLogTarget); }

using InvoiceRule = util::Result<void> (*)(const InvoiceRuleContext&, InvoiceUnderRules&);

// The exchange rate is the one of the last working day before the tax point at the latest: a
// rate of a later day cannot be the one the invoice states.
util::Result<void> rate_date_not_after_issue_date(const InvoiceRuleContext&, InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    if (!request.exchange_rate_info) return {};
    const std::string_view rate_date = util::text_util::trim(request.exchange_rate_info->date);
    const std::string_view issue_date = util::text_util::trim(request.issue_date);
    // Both passed the date-form check before the rules: year-month-day texts compare as dates.
    if (rate_date.empty() || issue_date.empty() || rate_date <= issue_date) return {};
    return std::unexpected(fmt::format(
        "Data kursu waluty ({}) jest późniejsza niż data wystawienia faktury ({}). Kurs przelicza się według dnia "
        "wystawienia lub wcześniejszego — popraw datę kursu albo datę wystawienia.",
        rate_date, issue_date));
}

constexpr InvoiceRule kInvoiceRules[] = {
    rate_date_not_after_issue_date,
};

}  // namespace

void prepare_invoice_request(CreateInvoicePayload& request) {
    // "pln" is the home currency as much as "PLN" is; every later comparison reads the one form.
    if (request.currency_code) {
        std::string code = util::text_util::to_upper_ascii(util::text_util::trim(*request.currency_code));
        if (code.empty())
            request.currency_code.reset();
        else
            request.currency_code = std::move(code);
    }
}

util::Result<void> check_invoice_rules(const InvoiceRuleContext& context, InvoiceUnderRules document) {
    for (const InvoiceRule rule : kInvoiceRules)
        if (auto ok = rule(context, document); !ok) {
            logger()->warn("invoice {} refused by a rule ({}): {}",
                           context.invoice_id ? std::to_string(*context.invoice_id) : std::string("(new)"),
                           context.stage == InvoiceRuleStage::Saving ? "saving" : "finalising", ok.error());
            return ok;
        }
    return {};
}

CreateInvoicePayload request_from_stored(const db::models::InvoiceWithDetails& stored) {
    const db::models::Invoice& invoice = stored.invoice;
    CreateInvoicePayload request =
        copy_request_from(stored, invoice.issue_date, invoice.sale_date.value_or(std::string()), invoice.due_date);
    request.sale_date = invoice.sale_date;
    request.invoice_number = invoice.invoice_number;
    request.exchange_rate_info = invoice.exchange_rate_info;
    request.vat_exchange_rate = invoice.vat_exchange_rate;
    request.is_paid = invoice.is_paid;
    request.payment_date = invoice.payment_date;
    request.correction_reason = invoice.correction_reason;
    request.correction_type = invoice.correction_type;
    request.correction_period = invoice.correction_period;
    request.is_proforma = invoice.document_kind == records::DocumentKind::proforma;
    std::vector<std::int64_t> originals;
    std::vector<db::models::CorrectedInvoiceRefPayload> refs;
    for (const auto& link : stored.correction_links) {
        if (link.original_invoice_id)
            originals.push_back(*link.original_invoice_id);
        else
            refs.push_back({.invoice_number = link.original_invoice_number,
                            .issue_date = link.original_issue_date,
                            .ksef_number = link.original_ksef_number});
    }
    request.original_invoice_ids = std::optional<std::vector<std::int64_t>>(std::move(originals));
    request.corrected_invoice_refs =
        std::optional<std::vector<db::models::CorrectedInvoiceRefPayload>>(std::move(refs));
    return request;
}

util::Result<void> check_stored_invoice_rules(const db::Pool& pool, nbp::NbpRates* rates, std::int64_t company_id,
                                              std::int64_t invoice_id) {
    auto stored = fetch_invoice_details(pool, invoice_id, company_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    CreateInvoicePayload request = request_from_stored(*stored);
    const InvoiceRuleContext context{.pool = pool,
                                     .rates = rates,
                                     .company_id = company_id,
                                     .invoice_id = invoice_id,
                                     .stage = InvoiceRuleStage::Finalising};
    return check_invoice_rules(context, {.request = request, .contractor = stored->contractor_snapshot});
}

}  // namespace fakton::commands::invoices
