#include "commands/invoices/invoice_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/document_bounds.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/pricing.hpp"
#include "commands/invoices/read.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "tables/vat_eu.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::invoices {

const std::vector<std::int64_t>* corrected_invoice_ids(const db::models::CreateInvoicePayload& request) {
    if (request.direction.value_or(records::Direction::issued) != records::Direction::issued) return nullptr;
    if (!db::models::is_correcting(request.invoice_type.value_or(records::InvoiceType::VAT))) return nullptr;
    if (!db::models::holds_entries(request.original_invoice_ids)) return nullptr;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): holds_entries checks it
    return &**request.original_invoice_ids;
}

namespace {

using db::models::CreateInvoicePayload;

constexpr const char* kInvoiceRulesLogTarget = "app_lib::commands::invoices::rules";

std::shared_ptr<fakton::util::log::Logger> invoice_rules_logger() { return util::log::get(kInvoiceRulesLogTarget); }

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
        invoice_rules_logger()->warn("The stored NBP rate of invoice {} was not read: {}", *context.invoice_id,
                                     conn.error());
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
        invoice_rules_logger()->warn("The stored NBP rate of invoice {} was not read: {}", *context.invoice_id,
                                     e.what());
        return std::nullopt;
    }
}

}  // namespace

util::Result<void> judge_rates_by_nbp(std::string_view currency, std::optional<double> exchange_rate,
                                      std::optional<double> vat_exchange_rate, const nbp::NbpExchangeRate& reference) {
    const auto rate_text = [](double rate) {
        std::string text = fmt::format("{:.4f}", rate);
        std::replace(text.begin(), text.end(), '.', ',');
        return text;
    };
    const auto check = [&](double given, std::string_view what) -> util::Result<void> {
        if (given >= reference.rate / 2.0 && given <= reference.rate * 2.0) return {};
        std::string source = reference.date.empty() ? std::string() : fmt::format(" z dnia {}", reference.date);
        if (!reference.table_no.empty()) source += fmt::format(" (tabela {})", reference.table_no);
        return std::unexpected(fmt::format(
            "{} {} {} odbiega od kursu NBP {}{} więcej niż dwukrotnie — sprawdź, czy nie ma pomyłki, np. w miejscu "
            "przecinka",
            what, rate_text(given), currency, rate_text(reference.rate), source));
    };
    if (exchange_rate)
        if (auto ok = check(*exchange_rate, "Kurs wymiany"); !ok) return ok;
    if (vat_exchange_rate)
        if (auto ok = check(*vat_exchange_rate, "Kurs do przeliczenia VAT"); !ok) return ok;
    return {};
}

namespace {

// A rate typed by hand lies within half and twice NBP's rate for the date the law names: one
// further off is a slip (a decimal point moved) and would state the VAT in PLN tenfold or a
// hundredfold. NBP's rate is asked for where the caller has a client; at finalisation the rate
// stored on the invoice serves while NBP cannot answer. Where neither is known the rate passes
// for now and is judged again at finalisation.
util::Result<void> rates_within_nbp_band(const InvoiceRuleContext& context, InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    const std::string currency = request.currency_code.value_or("PLN");
    if (currency == "PLN" || (!request.exchange_rate_info && !request.vat_exchange_rate)) return {};
    const std::string rate_date = rate_reference_date(request.sale_date, request.issue_date);
    std::optional<nbp::NbpExchangeRate> reference;
    if (context.rates != nullptr) {
        auto fetched = context.rates->fetch(currency, rate_date);
        if (fetched)
            reference = std::move(*fetched);
        else
            invoice_rules_logger()->warn("The given rates of {} ({}) were not compared with NBP's: {}", currency,
                                         rate_date, fetched.error());
    }
    if (!reference && context.stage == InvoiceRuleStage::Finalising) reference = stored_nbp_rate(context, currency);
    if (!reference) return {};
    std::optional<double> exchange_rate;
    if (request.exchange_rate_info) exchange_rate = request.exchange_rate_info->rate;
    return judge_rates_by_nbp(currency, exchange_rate, request.vat_exchange_rate, *reference);
}

// What is wrong with an identifier that carries a Polish NIP and is not of the kind "NIP": a
// unit identifier (the unit's NIP, a dash and five digits) and a Polish VAT-EU number ("PL" and
// the NIP). Each takes the NIP's check digit; none when it is right or the kind carries no NIP.
std::optional<std::string> nip_within_complaint(const std::optional<std::string>& tax_id_value,
                                                std::string_view type, std::string_view whose) {
    if (!tax_id_value || util::text_util::is_blank(*tax_id_value)) return std::nullopt;
    const std::string value(util::text_util::trim(*tax_id_value));
    if (type == "IDWEW") {
        if (!util::text_util::is_valid_idwew(value))
            return fmt::format(
                "Identyfikator wewnętrzny {} \"{}\" nie ma postaci NIP-XXXXX: 10 cyfr NIP jednostki, myślnik i 5 "
                "cyfr (np. 1234563218-00001)",
                whose, value);
        if (!util::nip_checksum_valid(std::string_view(value).substr(0, 10)))
            return fmt::format(
                "Identyfikator wewnętrzny {} \"{}\" zaczyna się od NIP {} z błędną cyfrą kontrolną — sprawdź, czy "
                "nie ma pomyłki",
                whose, value, value.substr(0, 10));
        return std::nullopt;
    }
    if (type == "VAT_EU") {
        auto id = tables::vat_eu::parse_vat_eu_id(value);
        // A number FA(3) cannot state is refused where the identifier is read; only a Polish one
        // is a NIP.
        if (id && id->code == "PL" && !util::nip_checksum_valid(id->number))
            return fmt::format(
                "Numer VAT UE {} \"{}\" to polski NIP {} z błędną cyfrą kontrolną — sprawdź, czy nie ma pomyłki",
                whose, value, id->number);
    }
    return std::nullopt;
}

std::string upper_type(const std::optional<std::string>& tax_id_type) {
    return tax_id_type ? util::text_util::to_upper_ascii(util::text_util::trim(*tax_id_type)) : std::string();
}

// A party's NIP and its identifier value, kept in the canonical form when it is a Polish NIP
// with a valid check digit, else the refusal naming `whose`; an identifier of another kind that
// carries a NIP is held to the NIP's check digit as well.
util::Result<void> check_party_nip(std::optional<std::string>& nip, std::optional<std::string>& tax_id_value,
                                   const std::optional<std::string>& tax_id_type, std::string_view whose) {
    if (auto complaint = nip_within_complaint(tax_id_value, upper_type(tax_id_type), whose))
        return std::unexpected(std::move(*complaint));
    const bool stated = nip && !util::text_util::is_blank(*nip);
    auto checked = util::checked_nip(stated ? nip : tax_id_value, tax_id_type, whose);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked || !util::is_nip_type(tax_id_type)) return {};
    if (stated) nip = *checked;
    if (tax_id_value && util::normalize_nip(*tax_id_value) == *checked) tax_id_value = *checked;
    return {};
}

// What is wrong with a party's NIP as the document states it (of the kind "NIP", or carried by
// another kind); none when nothing is.
std::optional<std::string> party_nip_complaint(const std::optional<std::string>& nip,
                                               const std::optional<std::string>& tax_id_value,
                                               const std::optional<std::string>& tax_id_type, std::string_view whose) {
    std::optional<std::string> n = nip;
    std::optional<std::string> v = tax_id_value;
    if (auto ok = check_party_nip(n, v, tax_id_type, whose); !ok) return std::move(ok.error());
    return std::nullopt;
}

// The NIPs an issued document states — the buyer's and each Podmiot3's — are real ones: a wrong
// check digit is a slip the tax office's register would refuse. Blanks, dashes and "PL" are
// dropped. A received invoice is the supplier's document: its NIPs are recorded as printed (a
// valid one in its canonical form), and the reply warns of a wrong one (received_nip_warnings).
util::Result<void> nips_with_check_digit(const InvoiceRuleContext&, InvoiceUnderRules& document) {
    const bool received = document.request.direction.value_or(records::Direction::issued) == records::Direction::received;
    const auto judge = [&](std::optional<std::string>& nip, std::optional<std::string>& value,
                           const std::optional<std::string>& type, std::string_view whose) -> util::Result<void> {
        std::optional<std::string> n = nip;
        std::optional<std::string> v = value;
        auto ok = check_party_nip(n, v, type, whose);
        if (ok) {
            nip = std::move(n);
            value = std::move(v);
        }
        return received ? util::Result<void>{} : ok;
    };
    if (auto& buyer = document.contractor)
        if (auto ok = judge(buyer->nip, buyer->tax_id_value, buyer->tax_id_type, "kontrahenta"); !ok) return ok;
    for (auto& subject : document.request.additional_subjects)
        if (auto ok = judge(subject.nip, subject.tax_id_value, subject.tax_id_type,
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

// What a correction's before-line is held to: everything that makes a line's amounts — its
// name, quantity, unit price, discount and rate, and the net, VAT and gross they come to — as a
// request states them (priced as the document will store them) or as a document stores them.
struct LineFacts {
    std::string_view name;
    double quantity = 0;
    double unit_net_price = 0;
    std::optional<double> unit_gross_price;
    double discount_percent = 0;  // none counts as 0
    std::string_view vat_rate;
    std::int64_t net = 0;  // the amounts in grosze
    std::int64_t vat = 0;
    std::int64_t gross = 0;

    // What the discount took, in grosze: the document states the discount as this amount.
    [[nodiscard]] std::int64_t discount() const { return util::product_grosze(quantity, unit_net_price) - net; }
};

LineFacts facts_of(const db::models::InvoiceLineItem& line) {
    return {.name = util::text_util::trim(line.name),
            .quantity = line.quantity,
            .unit_net_price = line.unit_net_price,
            .unit_gross_price = line.unit_gross_price,
            .discount_percent = line.discount_percent.value_or(0.0),
            .vat_rate = util::text_util::trim(line.vat_rate),
            .net = util::to_grosze(line.net_amount),
            .vat = util::to_grosze(line.vat_amount),
            .gross = util::to_grosze(line.gross_amount)};
}

// A requested line with the price and amounts the document will store for it, so a line typed
// from gross compares by its net.
LineFacts facts_of(const db::models::CreateInvoiceLinePayload& line, const LinePrice& price,
                   const LineAmounts& amounts) {
    return {.name = util::text_util::trim(line.name),
            .quantity = line.quantity,
            .unit_net_price = price.unit_net_price,
            .unit_gross_price = line.unit_gross_price,
            .discount_percent = line.discount_percent.value_or(0.0),
            .vat_rate = util::text_util::trim(line.vat_rate),
            .net = util::to_grosze(amounts.net),
            .vat = util::to_grosze(amounts.vat),
            .gross = util::to_grosze(amounts.gross)};
}

bool same_quantity(const LineFacts& a, const LineFacts& b) { return same_number(a.quantity, b.quantity, 5e-7); }

// By the gross price where both lines are priced from gross, else by the net.
bool same_price(const LineFacts& a, const LineFacts& b) {
    if (a.unit_gross_price && b.unit_gross_price) return same_number(*a.unit_gross_price, *b.unit_gross_price, 5e-5);
    return same_number(a.unit_net_price, b.unit_net_price, 5e-5);
}

// By the percent, or by what the discount took: the document states the amount, so a percent
// derived from it (an imported line's) may differ in its last digits.
bool same_discount(const LineFacts& a, const LineFacts& b) {
    return same_number(a.discount_percent, b.discount_percent, 5e-7) || a.discount() == b.discount();
}

bool same_rate(const LineFacts& a, const LineFacts& b) { return a.vat_rate == b.vat_rate; }

int agreeing_values(const LineFacts& a, const LineFacts& b) {
    return static_cast<int>(same_quantity(a, b)) + static_cast<int>(same_price(a, b)) +
           static_cast<int>(same_discount(a, b)) + static_cast<int>(same_rate(a, b));
}

// The first of name, quantity, unit price, discount, rate, net, VAT and gross in which `given`
// differs from `held`, with both values as the user reads them; none when the lines agree.
struct LineDifference {
    std::string field;
    std::string given;
    std::string held;
};

std::optional<LineDifference> first_difference(const LineFacts& given, const LineFacts& held) {
    const auto quoted = [](std::string_view text) { return fmt::format("„{}”", text); };
    const auto money = [](std::int64_t grosze) { return shown(static_cast<double>(grosze) / 100.0, 2); };
    if (given.name != held.name) return LineDifference{"nazwa", quoted(given.name), quoted(held.name)};
    if (!same_quantity(given, held)) return LineDifference{"ilość", shown(given.quantity, 0), shown(held.quantity, 0)};
    if (!same_price(given, held)) {
        if (given.unit_gross_price && held.unit_gross_price)
            return LineDifference{"cena jednostkowa brutto", shown(*given.unit_gross_price, 2),
                                  shown(*held.unit_gross_price, 2)};
        return LineDifference{"cena jednostkowa netto", shown(given.unit_net_price, 2), shown(held.unit_net_price, 2)};
    }
    if (!same_discount(given, held))
        return LineDifference{"rabat", shown(given.discount_percent, 0) + "%", shown(held.discount_percent, 0) + "%"};
    if (!same_rate(given, held)) return LineDifference{"stawka VAT", quoted(given.vat_rate), quoted(held.vat_rate)};
    if (given.net != held.net) return LineDifference{"wartość netto", money(given.net), money(held.net)};
    if (given.vat != held.vat) return LineDifference{"kwota VAT", money(given.vat), money(held.vat)};
    if (given.gross != held.gross) return LineDifference{"wartość brutto", money(given.gross), money(held.gross)};
    return std::nullopt;
}

// One line of a corrected invoice as it stands: as issued, or as the latest earlier correction
// of that invoice left it.
struct HeldLine {
    LineFacts facts;
    // The stored line it stands as: the invoice's own, or the after-line of the correction that
    // last changed or added it.
    const db::models::InvoiceLineItem* item = nullptr;
    std::string_view invoice_number;
    std::optional<std::size_t> issued_line;  // the invoice's own line it stands for; none: added by a correction
    std::optional<LineFacts> as_issued;      // that line as issued
    std::string_view corrected_by;           // the correction that left it so; empty: as issued
    std::size_t position = 0;                // 1-based, among that invoice's lines as they stand
    bool removed = false;                    // a correction took it off
    bool used = false;
};

std::vector<HeldLine*> live_lines(std::vector<HeldLine>& lines) {
    std::vector<HeldLine*> live;
    for (auto& line : lines)
        if (!line.removed) live.push_back(&line);
    return live;
}

void number_lines(std::vector<HeldLine>& lines) {
    std::size_t position = 0;
    for (auto& line : lines) line.position = line.removed ? 0 : ++position;
}

// The held line a before-line at `place` (counted among its correction's before-lines) stands
// for: of the unused lines of its name, the one it repeats wholly, else the one whose line as
// issued it repeats wholly (a before-state typed from the invoice as issued, after a correction
// changed that line), else the one agreeing in the most of quantity, price, discount and rate,
// the line at the same place first; a line of another name only at that place (which the
// comparison then names). None when no line is left. Two lines of one name are so told apart,
// and a refusal names the line meant rather than the one at the same place.
HeldLine* line_for(const LineFacts& given, const std::vector<HeldLine*>& live, std::size_t place) {
    constexpr int kRepeated = 100;        // above any count of agreeing values
    constexpr int kRepeatedAsIssued = 50;  // below a line repeated as it stands, above any count
    HeldLine* best = nullptr;
    int best_score = -1;
    for (std::size_t i = 0; i < live.size(); ++i) {
        HeldLine* candidate = live[i];
        if (candidate->used || candidate->facts.name != given.name) continue;
        const bool repeated_as_issued = candidate->as_issued && !first_difference(given, *candidate->as_issued);
        const int score = (first_difference(given, candidate->facts) ? 0 : kRepeated) +
                          (repeated_as_issued ? kRepeatedAsIssued : 0) +
                          (2 * agreeing_values(given, candidate->facts)) + (i == place ? 1 : 0);
        if (score > best_score) {
            best = candidate;
            best_score = score;
        }
    }
    if (best == nullptr && place < live.size() && !live[place]->used) best = live[place];
    return best;
}

// An earlier correction applied to one corrected invoice's lines: each before-line's line
// becomes the after-line that follows it (or is taken off when none follows), and an
// after-line without a before-line is added when `adds_lines` (the correction's first corrected
// invoice). A before-line is found among the lines as they stand, else as issued (a correction
// that stated the invoice as issued changed the line descending from it); one found in
// neither belongs to another corrected invoice and changes nothing here.
void apply_correction(std::vector<HeldLine>& lines, const std::vector<HeldLine>& issued,
                      std::string_view invoice_number, const db::models::InvoiceWithDetails& correction,
                      bool adds_lines) {
    HeldLine* changed = nullptr;
    bool before_seen = false;
    std::size_t place = 0;
    for (const auto& item : correction.line_items) {
        const LineFacts facts = facts_of(item);
        if (item.is_before_correction) {
            if (changed != nullptr) changed->removed = true;
            const auto live = live_lines(lines);
            changed = line_for(facts, live, place++);
            if (changed != nullptr && first_difference(facts, changed->facts)) changed = nullptr;
            if (changed == nullptr)
                for (HeldLine* line : live)
                    if (!line->used && line->issued_line &&
                        !first_difference(facts, issued[*line->issued_line].facts)) {
                        changed = line;
                        break;
                    }
            if (changed != nullptr) changed->used = true;
            before_seen = true;
            continue;
        }
        if (before_seen) {
            if (changed != nullptr) {
                changed->facts = facts;
                changed->item = &item;
                changed->corrected_by = correction.invoice.invoice_number;
            }
        } else if (adds_lines) {
            lines.push_back({.facts = facts,
                             .item = &item,
                             .invoice_number = invoice_number,
                             .corrected_by = correction.invoice.invoice_number,
                             .used = true});
        }
        changed = nullptr;
        before_seen = false;
    }
    if (changed != nullptr) changed->removed = true;
    for (auto& line : lines) line.used = false;
    number_lines(lines);
}

// The issued corrections of `original_id` that stand before the correction under the rules,
// neither a draft (which may still change, and is judged itself when finalised) nor refused by
// KSeF, oldest first. A new or draft correction stands after every issued one, whatever date it
// bears: it can only be issued after them (one dated before any of them is refused,
// `correction_dates_follow_the_chain`). An issued one stands after those dated before it, or on
// its day and saved before it (after every one when it has no date).
util::Result<std::vector<std::int64_t>> earlier_corrections(const InvoiceRuleContext& context, std::int64_t original_id,
                                                            std::optional<std::string_view> issue_date) {
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(
            "SELECT DISTINCT c.id, c.issue_date FROM invoice_correction_links l JOIN invoices c ON c.id = "
            "l.correction_invoice_id WHERE l.original_invoice_id = ? AND c.company_id = ? AND c.direction = 'issued' "
            "AND c.document_kind = 'invoice' AND c.ksef_status NOT IN ('draft', 'rejected') AND c.id <> ? AND "
            "(?4 IS NULL OR NOT EXISTS (SELECT 1 FROM invoices s WHERE s.id = ?3 AND s.ksef_status <> 'draft') OR "
            "c.issue_date < ?4 OR (c.issue_date = ?4 AND c.id < ?3)) ORDER BY c.issue_date, c.id");
        // A new correction is saved after every stored one.
        const std::int64_t self = context.invoice_id.value_or(std::numeric_limits<std::int64_t>::max());
        st->bind(1, original_id);
        st->bind(2, context.company_id);
        st->bind(3, self);
        if (issue_date)
            st->bind(4, std::string(*issue_date));
        else
            st->bind(4);
        std::vector<std::int64_t> ids;
        while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
        return ids;
    } catch (const std::exception& e) {
        invoice_rules_logger()->warn("The corrections of invoice {} were not read: {}", original_id, e.what());
        return std::unexpected(fmt::format("Nie udało się odczytać korekt faktury korygowanej: {}", e.what()));
    }
}

// The documents one judgement reads, each once. Node-based: the lines held look into them.
class Documents {
public:
    explicit Documents(const InvoiceRuleContext& context) : context_(context) {}

    util::Result<const db::models::InvoiceWithDetails*> of(std::int64_t id) {
        if (auto found = read_.find(id); found != read_.end()) return &found->second;
        auto details = fetch_invoice_details(context_.pool, id, context_.company_id);
        if (!details) return std::unexpected(std::move(details.error()));
        return &read_.emplace(id, std::move(*details)).first->second;
    }

private:
    const InvoiceRuleContext& context_;
    std::map<std::int64_t, db::models::InvoiceWithDetails> read_;
};

// One corrected invoice's lines as they stand before a correction issued on `issue_date` (after
// every earlier one when none): its own lines, with each correction of it that stands before
// (`earlier_corrections`) applied in order.
struct StandingLines {
    std::string_view invoice_number;
    std::vector<HeldLine> lines;                // those taken off too, marked so
    std::vector<std::string_view> corrections;  // the numbers of those applied, oldest first
};

util::Result<StandingLines> standing_lines(const InvoiceRuleContext& context, Documents& documents,
                                           std::int64_t original_id, std::optional<std::string_view> issue_date) {
    auto original = documents.of(original_id);
    if (!original) return std::unexpected(std::move(original.error()));
    StandingLines standing{.invoice_number = (*original)->invoice.invoice_number};
    std::vector<HeldLine> issued;
    for (const auto& line : (*original)->line_items) {
        if (line.is_before_correction) continue;  // a corrected correction stands at its after-state
        issued.push_back({.facts = facts_of(line),
                          .item = &line,
                          .invoice_number = standing.invoice_number,
                          .issued_line = issued.size(),
                          .as_issued = facts_of(line)});
    }
    number_lines(issued);
    standing.lines = issued;
    auto earlier = earlier_corrections(context, original_id, issue_date);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    for (const std::int64_t correction_id : *earlier) {
        auto correction = documents.of(correction_id);
        if (!correction) return std::unexpected(std::move(correction.error()));
        const auto& links = (*correction)->correction_links;
        const auto first = std::find_if(links.begin(), links.end(),
                                        [](const auto& link) { return link.original_invoice_id.has_value(); });
        apply_correction(standing.lines, issued, standing.invoice_number, **correction,
                         first != links.end() && first->original_invoice_id == original_id);
        standing.corrections.push_back((*correction)->invoice.invoice_number);
    }
    return standing;
}

// The first before-line of `lines` that repeats no line `held`, as the refusal naming it and
// the line it was held to; none when each repeats one. `priced` holds the lines' prices and
// amounts, in line order.
std::optional<std::string> before_state_refusal(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                                                const PricedLines& priced, std::vector<HeldLine> held,
                                                std::string_view numbers) {
    const auto live = live_lines(held);
    std::size_t place = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (!line.is_before_correction.value_or(false)) continue;
        const LineFacts given = facts_of(line, priced.prices.at(i), priced.amounts.at(i));
        HeldLine* match = line_for(given, live, place++);
        if (match == nullptr)
            return fmt::format(
                "Pozycja {} korekty (stan przed korektą, „{}”) nie odpowiada żadnej pozycji faktury {}. Stan przed "
                "korektą musi powtarzać pozycję faktury korygowanej; pozycję, którą korekta dodaje, podaj bez "
                "oznaczenia „stan przed korektą”.",
                i + 1, given.name, numbers);
        match->used = true;
        if (const auto difference = first_difference(given, match->facts)) {
            const std::string after =
                match->corrected_by.empty() ? std::string() : fmt::format(" (po korekcie {})", match->corrected_by);
            return fmt::format(
                "Pozycja {} korekty (stan przed korektą): {} {} różni się od pozycji {} faktury {}{}, gdzie wynosi {}. "
                "Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.",
                i + 1, difference->field, difference->given, match->position, match->invoice_number, after,
                difference->held);
        }
    }
    return std::nullopt;
}

// A correction of an invoice kept in the database states that invoice's lines as they stand
// before it: as issued, with the corrections of it that stand before this one applied. A
// before-state typed differently would move the totals by an amount nobody invoiced, so each
// before-line repeats its line wholly: the values it is priced from and the amounts the
// invoice stores. It is held to a line of its name (the one it repeats, else the one agreeing
// in the most values, the same place first), else to the line at its place.
//
// Every other form the document's sums carry is taken as it stands, since each line counts
// there with its own sign: a before-line followed by its after-line changes a line, one without
// an after-line takes it off, and a line without a before-line adds — a line the correction
// adds, or a difference (a rebate at a negative price, the quantity returned). A corrected
// invoice from outside the database has no stored lines to hold the correction to. A received
// correction is recorded as its issuer printed it.
util::Result<void> correction_matches_corrected_lines(const InvoiceRuleContext& context,
                                                      InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    const std::vector<std::int64_t>* corrected = corrected_invoice_ids(request);
    if (corrected == nullptr) return {};
    const bool has_before = std::any_of(request.line_items.begin(), request.line_items.end(),
                                        [](const auto& line) { return line.is_before_correction.value_or(false); });
    if (!has_before) return {};

    Documents documents(context);
    std::vector<HeldLine> held;
    std::string numbers;
    bool corrected_before = false;
    const std::string_view issue_date = util::text_util::trim(request.issue_date);
    for (const std::int64_t id : *corrected) {
        auto standing = standing_lines(context, documents, id, issue_date);
        if (!standing) return std::unexpected(std::move(standing.error()));
        if (!numbers.empty()) numbers += ", ";
        numbers += standing->invoice_number;
        if (!standing->corrections.empty()) corrected_before = true;
        for (auto& line : standing->lines)
            if (!line.removed) held.push_back(line);
    }
    // Invoices stored without lines hold nothing to compare the before-lines with.
    if (held.empty() && !corrected_before) return {};
    // Priced as the save prices them; a line it cannot price is refused there first.
    auto priced = price_lines(request.line_items, is_margin_request(request));
    if (!priced) return std::unexpected(std::move(priced.error()));
    if (auto refusal = before_state_refusal(request.line_items, *priced, std::move(held), numbers))
        return std::unexpected(std::move(*refusal));
    return {};
}

// Whether the document under the rules is stored past its draft: issued, its place in its
// corrected invoice's chain already taken.
util::Result<bool> stored_as_issued(const InvoiceRuleContext& context) {
    if (!context.invoice_id) return false;
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, *context.invoice_id);
        st->bind(2, context.company_id);
        return st->executeStep() && st->getColumn(0).getString() != "draft";
    } catch (const std::exception& e) {
        invoice_rules_logger()->warn("The status of invoice {} was not read: {}", *context.invoice_id, e.what());
        return std::unexpected(fmt::format("Nie udało się odczytać statusu faktury: {}", e.what()));
    }
}

// A correction corrects its invoice as every correction issued before it left it, so it is
// issued after them: dated neither before the invoice it corrects nor before an issued
// correction of that invoice. Dated earlier, it would stand in the chain before a correction
// it was judged after, and the lines as corrected would part from the sum of the documents.
// A correction already issued holds its place; a received one is recorded as printed.
util::Result<void> correction_dates_follow_the_chain(const InvoiceRuleContext& context,
                                                     InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    const std::vector<std::int64_t>* corrected = corrected_invoice_ids(request);
    if (corrected == nullptr) return {};
    const std::string issue_date(util::text_util::trim(request.issue_date));
    if (issue_date.empty()) return {};
    auto issued = stored_as_issued(context);
    if (!issued) return std::unexpected(std::move(issued.error()));
    if (*issued) return {};
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::int64_t self = context.invoice_id.value_or(0);
    try {
        auto original = (*conn)->prepare(
            "SELECT invoice_number, issue_date FROM invoices WHERE id = ? AND company_id = ?");
        auto latest = (*conn)->prepare(
            "SELECT c.invoice_number, c.issue_date FROM invoice_correction_links l JOIN invoices c ON c.id = "
            "l.correction_invoice_id WHERE l.original_invoice_id = ? AND c.company_id = ? AND c.direction = 'issued' "
            "AND c.document_kind = 'invoice' AND c.ksef_status NOT IN ('draft', 'rejected') AND c.id <> ? AND "
            "c.issue_date > ? ORDER BY c.issue_date DESC, c.id DESC LIMIT 1");
        for (const std::int64_t id : *corrected) {
            original->reset();
            original->bind(1, id);
            original->bind(2, context.company_id);
            if (!original->executeStep()) continue;  // the links' own check names a missing invoice
            const std::string number = original->getColumn(0).getString();
            const std::string original_date = original->getColumn(1).getString();
            if (issue_date < original_date)
                return std::unexpected(fmt::format(
                    "Data wystawienia korekty ({}) jest wcześniejsza niż data wystawienia faktury korygowanej {} ({}). "
                    "Korekta nie może poprzedzać faktury, którą koryguje — ustaw datę wystawienia nie wcześniejszą "
                    "niż {}.",
                    issue_date, number, original_date, original_date));
            latest->reset();
            latest->bind(1, id);
            latest->bind(2, context.company_id);
            latest->bind(3, self);
            latest->bind(4, issue_date);
            if (latest->executeStep()) {
                const std::string later = latest->getColumn(0).getString();
                const std::string later_date = latest->getColumn(1).getString();
                return std::unexpected(fmt::format(
                    "Data wystawienia korekty ({}) jest wcześniejsza niż data wystawionej już korekty {} ({}) "
                    "faktury {}. Korekta koryguje fakturę w stanie, w jakim zostawiły ją korekty wystawione przed "
                    "nią — ustaw datę wystawienia nie wcześniejszą niż {}.",
                    issue_date, later, later_date, number, later_date));
            }
        }
    } catch (const std::exception& e) {
        invoice_rules_logger()->warn("The dates of the corrected invoices were not read: {}", e.what());
        return std::unexpected(fmt::format("Nie udało się odczytać dat faktury korygowanej: {}", e.what()));
    }
    return {};
}

// The buyer's NIP is no data a correction may change: KSeF addresses the invoice by it, and an
// invoice issued to a wrong NIP is corrected to zero and issued anew to the right buyer. Other
// data of the buyer a correction may change (its document then states the buyer as on the
// corrected invoice). A received correction is recorded as printed.
util::Result<void> correction_keeps_the_buyers_nip(const InvoiceRuleContext& context, InvoiceUnderRules& document) {
    const CreateInvoicePayload& request = document.request;
    const std::vector<std::int64_t>* corrected_ids = corrected_invoice_ids(request);
    if (corrected_ids == nullptr || !document.contractor) return {};
    const auto nip_of = [](const db::models::ContractorSnapshot& buyer) -> std::optional<std::string> {
        if (upper_type(buyer.tax_id_type) != "NIP" || !buyer.nip) return std::nullopt;
        return util::normalize_nip(*buyer.nip).value_or(std::string(util::text_util::trim(*buyer.nip)));
    };
    const std::optional<std::string> given = nip_of(*document.contractor);
    Documents documents(context);
    for (const std::int64_t id : *corrected_ids) {
        auto corrected = documents.of(id);
        if (!corrected) continue;  // the links' own check names a missing invoice
        const auto& snapshot = (*corrected)->contractor_snapshot;
        if (!snapshot) continue;
        const std::optional<std::string> held = nip_of(*snapshot);
        if (!held || held == given) continue;
        const std::string& number = (*corrected)->invoice.invoice_number;
        return std::unexpected(fmt::format(
            "Korekta zmienia NIP nabywcy faktury {} (z {} na {}). NIP nabywcy nie podlega korekcie danych: wystaw "
            "korektę faktury {} do zera (każda pozycja w stanie przed korektą, bez stanu po korekcie), a potem nową "
            "fakturę dla właściwego nabywcy.",
            number, *held, given ? *given : std::string("brak NIP"), number));
    }
    return {};
}

// What the FA(3) document bounds: the number of lines and other entries, the length of each
// text, the digits of prices and sums (document_bounds.hpp).
util::Result<void> within_document_bounds_rule(const InvoiceRuleContext&, InvoiceUnderRules& document) {
    return within_document_bounds(document.request, document.contractor);
}

constexpr InvoiceRule kInvoiceRules[] = {
    within_document_bounds_rule,
    nips_with_check_digit,
    rate_date_not_after_issue_date,
    correction_dates_follow_the_chain,
    correction_keeps_the_buyers_nip,
    correction_matches_corrected_lines,
    rates_within_nbp_band,
};

}  // namespace

std::vector<std::string> received_nip_warnings(const db::models::InvoiceWithDetails& document) {
    std::vector<std::string> warnings;
    if (document.invoice.direction != records::Direction::received) return warnings;
    const auto warn = [&](std::optional<std::string> complaint) {
        if (complaint)
            warnings.push_back(*complaint +
                               ". Faktura otrzymana zachowuje go tak, jak jest na dokumencie dostawcy.");
    };
    if (const auto& supplier = document.contractor_snapshot)
        warn(party_nip_complaint(supplier->nip, supplier->tax_id_value, supplier->tax_id_type,
                                 fmt::format("dostawcy „{}”", supplier->name)));
    for (const auto& subject : document.additional_subjects)
        warn(party_nip_complaint(subject.nip, subject.tax_id_value, subject.tax_id_type,
                                 fmt::format("podmiotu trzeciego „{}”", subject.name)));
    return warnings;
}

std::vector<std::string> correction_line_notes(const db::Pool& pool, const db::models::InvoiceWithDetails& document) {
    std::vector<std::string> notes;
    const db::models::Invoice& invoice = document.invoice;
    if (!db::models::is_correcting(invoice.invoice_type) || invoice.direction != records::Direction::issued)
        return notes;
    const InvoiceRuleContext context{.pool = pool, .company_id = invoice.company_id, .invoice_id = invoice.id};
    Documents documents(context);
    std::vector<HeldLine> held;
    for (const auto& link : document.correction_links) {
        if (!link.original_invoice_id) continue;
        auto standing = standing_lines(context, documents, *link.original_invoice_id, invoice.issue_date);
        if (!standing) {
            invoice_rules_logger()->warn("The lines of the invoice corrected by {} were not read: {}",
                                         invoice.invoice_number, standing.error());
            return notes;
        }
        for (auto& line : standing->lines)
            if (!line.removed) held.push_back(line);
    }
    bool after_before = false;
    std::size_t place = 0;
    for (const auto& item : document.line_items) {
        ++place;
        if (item.is_before_correction) {
            after_before = true;
            continue;
        }
        const bool added = !after_before;
        after_before = false;
        if (!added) continue;
        const LineFacts given = facts_of(item);
        const auto repeated = std::find_if(held.begin(), held.end(), [&](const HeldLine& line) {
            return line.facts.name == given.name && same_price(given, line.facts) && same_rate(given, line.facts);
        });
        if (repeated == held.end()) continue;
        notes.push_back(fmt::format(
            "Pozycja {} korekty („{}”) powtarza pozycję {} faktury {} bez stanu przed korektą, więc jest pozycją "
            "dodaną i zwiększa korektę o całą swoją kwotę ({} netto). Jeśli miała zmienić tę pozycję, podaj przed nią "
            "pozycję faktury w stanie przed korektą (oznaczoną „stan przed korektą”), a po niej stan po korekcie.",
            place, given.name, repeated->position, repeated->invoice_number,
            shown(static_cast<double>(given.net) / 100.0, 2)));
    }
    return notes;
}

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
            invoice_rules_logger()->warn(
                "invoice {} refused by a rule ({}): {}",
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

util::Result<db::models::InvoiceLinesAsCorrected> lines_as_corrected(const db::Pool& pool, std::int64_t company_id,
                                                                     std::int64_t invoice_id,
                                                                     const std::optional<std::string>& issue_date,
                                                                     std::optional<std::int64_t> correction_id) {
    std::optional<std::string> date;
    if (issue_date && !util::text_util::is_blank(*issue_date)) {
        date = db::models::canonical_date(util::text_util::trim(*issue_date));
        if (!date) return std::unexpected(db::models::validate_date(*issue_date, db::models::kIssueDateField).error());
    }
    const InvoiceRuleContext context{.pool = pool, .company_id = company_id, .invoice_id = correction_id};
    Documents documents(context);
    auto standing = standing_lines(context, documents, invoice_id, date);
    if (!standing) return std::unexpected(std::move(standing.error()));
    db::models::InvoiceLinesAsCorrected state{.invoice_id = invoice_id,
                                              .invoice_number = std::string(standing->invoice_number)};
    for (const auto& line : standing->lines)
        if (!line.removed) state.line_items.push_back(*line.item);
    for (const std::string_view number : standing->corrections) state.corrections.emplace_back(number);
    return state;
}

}  // namespace fakton::commands::invoices
