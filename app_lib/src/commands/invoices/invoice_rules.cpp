#include "commands/invoices/invoice_rules.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/pricing.hpp"
#include "commands/invoices/read.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "util/log.hpp"
#include "util/nip.hpp"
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

// The NBP rate stored on the invoice (that of its issue date, kept when NBP answered after the
// saving, or by the background pass), for a finalisation while NBP cannot be asked.
std::optional<nbp::NbpExchangeRate> stored_nbp_rate(const InvoiceRuleContext& context, std::string_view currency) {
    if (!context.invoice_id) return std::nullopt;
    auto conn = context.pool.acquire();
    if (!conn) {
        logger()->warn("The stored NBP rate of invoice {} was not read: {}", *context.invoice_id, conn.error());
        return std::nullopt;
    }
    try {
        auto st = (*conn)->prepare(
            "SELECT nbp_rate, ifnull(nbp_rate_date, ''), ifnull(nbp_rate_table_no, '') FROM invoices WHERE id = ? "
            "AND company_id = ? AND upper(currency_code) = ? AND nbp_rate IS NOT NULL");
        st->bind(1, *context.invoice_id);
        st->bind(2, context.company_id);
        st->bind(3, std::string(currency));
        if (!st->executeStep()) return std::nullopt;
        return nbp::NbpExchangeRate{st->getColumn(0).getDouble(), st->getColumn(1).getString(),
                                    st->getColumn(2).getString()};
    } catch (const std::exception& e) {
        logger()->warn("The stored NBP rate of invoice {} was not read: {}", *context.invoice_id, e.what());
        return std::nullopt;
    }
}

// A rate typed by hand lies within half and twice NBP's rate for its date: one further off is
// a slip (a decimal point moved) and would state the VAT in PLN tenfold or a hundredfold. NBP's
// rate is asked for where the caller has a client; at finalisation the rate stored on the
// invoice serves while NBP cannot answer. Where neither is known the rate passes for now and
// is judged again at finalisation.
util::Result<void> rates_within_nbp_band(const InvoiceRuleContext& context, InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    const std::string currency = request.currency_code.value_or("PLN");
    if (currency == "PLN" || (!request.exchange_rate_info && !request.vat_exchange_rate)) return {};
    const std::string& rate_date = request.sale_date ? *request.sale_date : request.issue_date;
    std::optional<nbp::NbpExchangeRate> reference;
    if (context.rates != nullptr) {
        auto fetched = context.rates->fetch(currency, rate_date);
        if (fetched)
            reference = std::move(*fetched);
        else
            logger()->warn("The given rates of {} ({}) were not compared with NBP's: {}", currency, rate_date,
                           fetched.error());
    }
    if (!reference && context.stage == InvoiceRuleStage::Finalising) reference = stored_nbp_rate(context, currency);
    if (!reference) return {};
    const auto rate_text = [](double rate) {
        std::string text = fmt::format("{:.4f}", rate);
        std::replace(text.begin(), text.end(), '.', ',');
        return text;
    };
    const auto check = [&](double given, std::string_view what) -> util::Result<void> {
        if (given >= reference->rate / 2.0 && given <= reference->rate * 2.0) return {};
        std::string source = reference->date.empty() ? std::string() : fmt::format(" z dnia {}", reference->date);
        if (!reference->table_no.empty()) source += fmt::format(" (tabela {})", reference->table_no);
        return std::unexpected(fmt::format(
            "{} {} {} odbiega od kursu NBP {}{} więcej niż dwukrotnie — sprawdź, czy nie ma pomyłki, np. w miejscu "
            "przecinka",
            what, rate_text(given), currency, rate_text(reference->rate), source));
    };
    if (request.exchange_rate_info)
        if (auto ok = check(request.exchange_rate_info->rate, "Kurs wymiany"); !ok) return ok;
    if (request.vat_exchange_rate)
        if (auto ok = check(*request.vat_exchange_rate, "Kurs do przeliczenia VAT"); !ok) return ok;
    return {};
}

// A party's NIP and its identifier value, kept in the canonical form when it is a Polish NIP
// with a valid check digit, else the refusal naming `whose`.
util::Result<void> check_party_nip(std::optional<std::string>& nip, std::optional<std::string>& tax_id_value,
                                   const std::optional<std::string>& tax_id_type, std::string_view whose) {
    const bool stated = nip && !util::text_util::is_blank(*nip);
    auto checked = util::checked_nip(stated ? nip : tax_id_value, tax_id_type, whose);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked || !util::is_nip_type(tax_id_type)) return {};
    if (stated) nip = *checked;
    if (tax_id_value && util::normalize_nip(*tax_id_value) == *checked) tax_id_value = *checked;
    return {};
}

// The NIPs the document states — the buyer's and each Podmiot3's — are real ones: a wrong check
// digit is a slip the tax office's register would refuse. Blanks, dashes and "PL" are dropped.
util::Result<void> nips_with_check_digit(const InvoiceRuleContext&, InvoiceUnderRules& document) {
    if (auto& buyer = document.contractor)
        if (auto ok = check_party_nip(buyer->nip, buyer->tax_id_value, buyer->tax_id_type, "kontrahenta"); !ok)
            return ok;
    for (auto& subject : document.request.additional_subjects)
        if (auto ok = check_party_nip(subject.nip, subject.tax_id_value, subject.tax_id_type,
                                      fmt::format("podmiotu trzeciego „{}”", subject.name));
            !ok)
            return ok;
    return {};
}

// A number as the user reads it: a decimal comma, no trailing zeros beyond `min_decimals`.
std::string shown(double value, int min_decimals) {
    std::string text = fmt::format("{:.6f}", value);
    const std::size_t point = text.find('.');
    std::size_t keep = text.size();
    while (keep > point + 1 + static_cast<std::size_t>(min_decimals) && text[keep - 1] == '0') --keep;
    if (keep == point + 1) --keep;  // no decimals left: drop the point too
    text.resize(keep);
    if (const std::size_t comma = text.find('.'); comma != std::string::npos) text[comma] = ',';
    return text;
}

bool same_number(double a, double b, double tolerance) { return std::fabs(a - b) < tolerance; }

// One line of a corrected invoice as it stands in the database.
struct StoredLine {
    const db::models::InvoiceLineItem* line = nullptr;
    std::string_view invoice_number;
    std::size_t position = 0;  // 1-based, among that invoice's lines
    bool used = false;
};

std::string correction_line_differs(std::size_t position, std::string_view field, std::string_view given,
                                    const StoredLine& stored, std::string_view stored_value) {
    return fmt::format(
        "Pozycja {} korekty (stan przed korektą): {} {} różni się od pozycji {} faktury {}, gdzie wynosi {}. Stan "
        "przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.",
        position, field, given, stored.position, stored.invoice_number, stored_value);
}

// The line's state before the correction against the corrected line in the database.
util::Result<void> compare_before_line(std::size_t position, const db::models::CreateInvoiceLinePayload& before,
                                       const StoredLine& stored) {
    const db::models::InvoiceLineItem& line = *stored.line;
    const std::string_view given_name = util::text_util::trim(before.name);
    const std::string_view stored_name = util::text_util::trim(line.name);
    if (given_name != stored_name)
        return std::unexpected(correction_line_differs(position, "nazwa", fmt::format("„{}”", given_name), stored,
                                                       fmt::format("„{}”", stored_name)));
    if (!same_number(before.quantity, line.quantity, 5e-7))
        return std::unexpected(
            correction_line_differs(position, "ilość", shown(before.quantity, 0), stored, shown(line.quantity, 0)));
    if (before.unit_gross_price && line.unit_gross_price) {
        if (!same_number(*before.unit_gross_price, *line.unit_gross_price, 5e-5))
            return std::unexpected(correction_line_differs(position, "cena jednostkowa brutto",
                                                           shown(*before.unit_gross_price, 2), stored,
                                                           shown(*line.unit_gross_price, 2)));
    } else {
        // Priced as the document will store it, so a line typed from gross compares by its net.
        auto priced = price_lines(std::span(&before, 1));
        const double given_net = priced ? priced->prices.front().unit_net_price : before.unit_net_price;
        if (!same_number(given_net, line.unit_net_price, 5e-5))
            return std::unexpected(correction_line_differs(position, "cena jednostkowa netto", shown(given_net, 2),
                                                           stored, shown(line.unit_net_price, 2)));
    }
    const std::string_view given_rate = util::text_util::trim(before.vat_rate);
    const std::string_view stored_rate = util::text_util::trim(line.vat_rate);
    if (given_rate != stored_rate)
        return std::unexpected(correction_line_differs(position, "stawka VAT", fmt::format("„{}”", given_rate), stored,
                                                       fmt::format("„{}”", stored_rate)));
    return {};
}

// A correction of an invoice kept in the database states that invoice's lines as they are: a
// before-state typed differently would move the totals by an amount nobody invoiced. Its lines
// are found by name, else at the same place among the before-lines. A correction given as the
// after-state alone is refused rather than completed: the lines could as well be the
// differences, and only the user knows which. A corrected invoice from outside the database
// has no stored lines to hold the correction to. A received correction is recorded as its
// issuer printed it.
util::Result<void> correction_matches_corrected_lines(const InvoiceRuleContext& context,
                                                      InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    if (!db::models::is_correcting(request.invoice_type.value_or(records::InvoiceType::VAT))) return {};
    if (request.direction.value_or(records::Direction::issued) != records::Direction::issued) return {};
    if (!db::models::holds_entries(request.original_invoice_ids)) return {};

    std::vector<db::models::InvoiceWithDetails> originals;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): holds_entries checks it
    for (const std::int64_t id : **request.original_invoice_ids) {
        auto original = fetch_invoice_details(context.pool, id, context.company_id);
        if (!original) return std::unexpected(std::move(original.error()));
        originals.push_back(std::move(*original));
    }
    std::vector<StoredLine> stored;
    std::string numbers;
    for (const auto& original : originals) {
        if (!numbers.empty()) numbers += ", ";
        numbers += original.invoice.invoice_number;
        std::size_t position = 0;
        for (const auto& line : original.line_items) {
            if (line.is_before_correction) continue;  // a corrected correction stands at its after-state
            stored.push_back({.line = &line, .invoice_number = original.invoice.invoice_number, .position = ++position});
        }
    }
    if (stored.empty()) return {};

    const bool has_before = std::any_of(request.line_items.begin(), request.line_items.end(),
                                        [](const auto& line) { return line.is_before_correction.value_or(false); });
    if (!has_before && !request.line_items.empty())
        return std::unexpected(fmt::format(
            "Korekta faktury {} podaje tylko stan po korekcie. Podaj obie wersje każdej zmienianej pozycji: wiersz "
            "„stan przed korektą” z danymi z faktury {}, a po nim wiersz ze stanem po korekcie.",
            numbers, numbers));

    std::size_t before_index = 0;
    for (std::size_t i = 0; i < request.line_items.size(); ++i) {
        const auto& line = request.line_items[i];
        if (!line.is_before_correction.value_or(false)) continue;
        const std::string_view name = util::text_util::trim(line.name);
        auto match = std::find_if(stored.begin(), stored.end(), [&](const StoredLine& candidate) {
            return !candidate.used && util::text_util::trim(candidate.line->name) == name;
        });
        if (match == stored.end() && before_index < stored.size() && !stored[before_index].used)
            match = stored.begin() + static_cast<std::ptrdiff_t>(before_index);
        ++before_index;
        if (match == stored.end())
            return std::unexpected(fmt::format(
                "Pozycja {} korekty (stan przed korektą, „{}”) nie odpowiada żadnej pozycji faktury {}. Stan przed "
                "korektą musi powtarzać dane faktury korygowanej.",
                i + 1, name, numbers));
        match->used = true;
        if (auto ok = compare_before_line(i + 1, line, *match); !ok) return ok;
    }
    return {};
}

constexpr InvoiceRule kInvoiceRules[] = {
    nips_with_check_digit,
    rate_date_not_after_issue_date,
    correction_matches_corrected_lines,
    rates_within_nbp_band,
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
