/*
 * Turns a parsed FA(3) document into the request that fills the invoice form, and puts into Polish
 * sentences what was left behind. parse_invoice_xml hands the pool and the text to
 * prepare_xml_import, and import_result maps the outcome without needing the database. The mapping
 * settles the direction first, because it decides which party becomes the contractor, and then
 * copies the header, the lines, the notes, the third parties and the settlement items. The
 * document's own totals are not passed on: the lines carry prices, and amounts are derived from
 * those later.
 */
#include "invoice_xml/import_payload.hpp"

#include <cmath>
#include <sstream>

#include <spdlog/fmt/fmt.h>

#include "util/money.hpp"
#include "util/text_util.hpp"

namespace fakton::invoice_xml {

namespace m = db::models;

namespace {

// The words of a text joined by single blanks, as a settlement reason is stored.
std::string single_line(std::string_view text) {
    // Cuts at the six ASCII blanks below, so "  rabat\n 5% " gives "rabat 5%". Text made of blanks
    // alone gives an empty string.
    std::string out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        // Trailing blanks leave an empty word at the end of the text; without this test it would
        // add a blank after the last word.
        if (i > start) {
            if (!out.empty()) out.push_back(' ');
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

void set_counterparty(m::CreateInvoicePayload& p, const ParsedContractor& c) {
    p.contractor_name = c.name;
    // The NIP field is filled just for an identifier of that kind. A PESEL or a foreign number
    // still reaches the request through the kind and value pair below, but must not pass for a
    // NIP.
    if (c.tax_id_type == TaxIdType::NIP) p.contractor_nip = c.tax_id_value;
    p.contractor_tax_id_type = std::string(tax_id_type_code(c.tax_id_type));
    p.contractor_tax_id_value = c.tax_id_value;
    p.contractor_street = c.street;
    p.contractor_building_number = c.building_number;
    p.contractor_apartment_number = c.apartment_number;
    p.contractor_postal_code = c.postal_code;
    p.contractor_city = c.city;
    p.contractor_country_code = c.country_code;
    p.contractor_address_line1 = c.address_line1;
    p.contractor_address_line2 = c.address_line2;
    p.contractor_is_jst = c.is_jst;
    p.contractor_is_gv = c.is_gv;
}

// One line of the request. The price the document states is carried as it stands: the net
// unit price with the discount (P_10) as a percent, else the gross unit price priced from
// gross, else the line's amount as one unit (P_11, or the gross P_11A).
m::CreateInvoiceLinePayload line_payload(const ParsedLineItem& line) {
    m::CreateInvoiceLinePayload l;
    l.name = line.name;
    l.vat_rate = line.vat_rate;
    l.pkwiu = line.pkwiu;
    l.gtu_code = line.gtu_code;
    l.unit = line.unit;
    l.cn_code = line.cn_code;
    l.is_before_correction = line.is_before_correction;
    // A price without a stated quantity counts as the price of one unit. The parsed quantity would
    // be 0 in that case and would turn the line's value into 0.
    const double quantity = line.has_quantity ? line.quantity : 1.0;
    // Pricing from gross takes all four fields together: the net price is zeroed and the mode
    // "w_stu" is set along with the gross price. The net branches leave calc_mode as the payload
    // type initialises it.
    auto from_gross = [&l](double quantity_, double gross) {
        l.quantity = quantity_;
        l.unit_net_price = 0.0;
        l.unit_gross_price = gross;
        l.calc_mode = "w_stu";
    };
    // The branches run from the most exact statement of a price to the least, and the first that
    // applies wins. A line with a net unit price of 10.00 and a net amount of 19.99 for 2 units is
    // carried as 2 × 10.00, and the amount is ignored.
    if (line.has_unit_net_price) {
        l.quantity = quantity;
        l.unit_net_price = line.unit_net_price;
        // The request holds a percentage while the document holds an amount, so the amount is
        // converted against the undiscounted value of this line. A result of none leaves the line
        // without a discount.
        if (line.discount_amount) l.discount_percent = discount_percent_for(quantity, l.unit_net_price, *line.discount_amount);
    } else if (line.unit_gross_price != 0.0) {
        // Gross prices have no "was given" flag in the parsed line, so 0 stands for absent. A
        // negative price passes the test.
        from_gross(quantity, line.unit_gross_price);
    } else if (line.has_net_amount) {
        // With an amount but no unit price, the stated quantity is replaced by 1: 3 units with a
        // net amount of 100.00 become 1 × 100.00. Dividing by 3 would give 33.33, and 3 × 33.33 is
        // 99.99.
        l.quantity = 1.0;
        l.unit_net_price = line.net_amount;
    } else if (line.declared_gross_amount != 0.0) {
        from_gross(1.0, line.declared_gross_amount);
    } else {
        // Nothing here states a price or an amount. The quantity is taken as parsed, so a missing
        // one stays 0 and is not raised to 1 as in the branches above.
        l.quantity = line.quantity;
        l.unit_net_price = line.unit_net_price;
    }
    return l;
}

// The document's additional descriptions as the invoice's notes: the "Uwagi" entries (which the
// writer splits at blanks) joined by a blank, every other entry as "key: value" on a line of
// its own.
std::optional<std::string> notes_of(const ParsedInvoice& parsed) {
    // The two kinds are gathered apart so that the remarks come first wherever they stood in the
    // document. "Uwagi: Dostawa", "Projekt: X", "Uwagi: rano" give "Dostawa rano", then "Projekt:
    // X" on the next line.
    std::string remarks;
    std::string others;
    for (const auto& [key, value] : parsed.additional_descriptions) {
        const std::string_view text = util::text_util::trim(value);
        if (text.empty()) continue;
        if (util::text_util::trim(key) == "Uwagi") {
            remarks += (remarks.empty() ? "" : " ") + std::string(text);
        } else {
            others += (others.empty() ? "" : "\n") + std::string(util::text_util::trim(key)) + ": " + std::string(text);
        }
    }
    std::string notes = remarks;
    if (!others.empty()) notes += (notes.empty() ? "" : "\n") + others;
    if (notes.empty()) return std::nullopt;
    return notes;
}

}  // namespace

// Works in whole grosze, so that "reproduces the discount" means an exact match of integers and
// not a comparison of doubles. For 3 × 33.33 with 10.00 off, the quotient is about 10.001%, but
// 10% of 99.99 already leaves 89.99, which is the target, so the answer is 10.
std::optional<double> discount_percent_for(double quantity, double price, double discount_amount) {
    const std::int64_t undiscounted = util::product_grosze(quantity, price);
    const std::int64_t discount = util::to_grosze(discount_amount);
    // The first test also guards the division below: a line worth 0 has no percentage.
    if (undiscounted == 0 || discount == 0) return std::nullopt;
    const double base = static_cast<double>(undiscounted) / 100.0;
    const std::int64_t target = undiscounted - discount;
    const double exact = 100.0 * static_cast<double>(discount) / static_cast<double>(undiscounted);
    // Fewer digits are tried first, which finds the percentage a person would have typed before a
    // longer one that fits equally well.
    for (int digits = 0; digits <= 8; ++digits) {
        const double scale = std::pow(10.0, digits);
        const double percent = std::round(exact * scale) / scale;
        if (util::to_grosze(util::money_discounted(base, percent)) == target) return percent;
    }
    // No rounding to 8 digits or fewer hits the target, so the unrounded quotient goes out and the
    // line may differ from the document by its rounding.
    return exact;
}

std::vector<std::string> uncarried_content_warnings(const ParsedInvoice& parsed) {
    std::vector<std::string> out;
    if (!parsed.bank_accounts.empty()) {
        out.emplace_back(
            "Rachunki bankowe z pliku XML nie zostały przeniesione — wybierz rachunek w formularzu, jeśli jest "
            "potrzebny.");
    }
    // Maps an element's name to the words used in the sentence. An element missing from this table
    // produces no warning at all, so a new name in uncarried_elements needs an entry here, and the
    // array's size must grow with it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> DESCRIBED{{
        {"Stopka", "stopkę faktury (Stopka)"},
        {"Zalacznik", "załącznik (Zalacznik)"},
        {"WZ", "numery dokumentów WZ"},
        {"RachunekBankowyFaktora", "rachunek faktora (RachunekBankowyFaktora)"},
        {"Zamowienie", "zamówienie faktury zaliczkowej (Zamowienie)"},
        {"Zamowienia", "dane zamówień (WarunkiTransakcji/Zamowienia)"},
        {"Umowy", "dane umów (WarunkiTransakcji/Umowy)"},
        {"P_6A", "daty dostawy pozycji (P_6A)"},
        {"NrKlienta", "numer klienta nabywcy (NrKlienta)"},
        {"UU_ID", "unikalne identyfikatory pozycji (UU_ID)"},
        {"DaneKontaktowe", "dane kontaktowe stron (DaneKontaktowe)"},
        {"WarunkiDostawy", "warunki dostawy (WarunkiTransakcji/WarunkiDostawy)"},
        {"Transport", "dane transportu (WarunkiTransakcji/Transport)"},
        {"NrPartiiTowaru", "numery partii towaru (WarunkiTransakcji/NrPartiiTowaru)"},
    }};
    // The views point into the strings of `parsed`, which outlives this list. The names are kept
    // in their incoming order, and that is the order of the warnings.
    std::vector<std::string_view> kinds(parsed.uncarried_elements.begin(), parsed.uncarried_elements.end());
    // The buyer's client number is read (a downloaded invoice keeps it) but an imported one
    // has no place for it.
    if (parsed.client_number) kinds.emplace_back("NrKlienta");
    for (const auto element : kinds) {
        for (const auto& [name, description] : DESCRIBED) {
            if (name != element) continue;
            out.push_back(fmt::format("Plik XML zawiera {}, czego faktura w programie nie przechowuje — te dane nie "
                                      "zostały przeniesione.",
                                      description));
        }
    }
    // A settlement item of 0 changes nothing to pay, and the invoice keeps none.
    for (const auto& reason : parsed.skipped_adjustment_reasons) {
        // The reason comes straight from the document and may hold line breaks; flattening it
        // keeps the warning on one line.
        out.push_back(fmt::format("Pozycja rozliczenia z pliku XML bez kwoty lub z kwotą 0 (powód: „{}”) nie została "
                                  "przeniesiona — nie zmienia kwoty do zapłaty.",
                                  single_line(reason)));
    }
    return out;
}

m::CreateInvoicePayload parsed_invoice_to_create_payload(const ParsedInvoice& parsed, std::string_view company_nip,
                                                         std::span<const std::int64_t> original_invoice_ids,
                                                         std::span<const UnresolvedCorrectionRef> corrected_invoice_refs) {
    m::CreateInvoicePayload p;
    // The whole direction rests on this exact text comparison. A seller without an identifier, or
    // with one written differently from company_nip, makes the invoice a received one.
    const bool issued = parsed.seller.tax_id_value && *parsed.seller.tax_id_value == company_nip;
    p.direction = issued ? records::Direction::issued : records::Direction::received;
    p.invoice_type = parsed.invoice_type;
    p.invoice_number = parsed.invoice_number;
    p.issue_date = parsed.issue_date;
    p.sale_date = parsed.sale_date;
    p.period_start = parsed.period_start;
    p.period_end = parsed.period_end;
    p.due_date = parsed.due_date;
    if (issued) {
        // An issued invoice may lack a buyer. The contractor fields then keep their initial
        // values, and the seller is not put in their place.
        if (parsed.buyer) set_counterparty(p, *parsed.buyer);
    } else {
        set_counterparty(p, parsed.seller);
    }
    p.save_contractor = false;
    p.currency_code = parsed.currency_code;
    // Rates are dropped for an invoice in PLN even if the document states one.
    if (parsed.currency_code != "PLN") {
        p.vat_exchange_rate = parsed.vat_exchange_rate;
        // The document's general rate is preferred and the VAT rate stands in for it. The issue
        // date is recorded as the date of the rate, and with neither rate the info stays unset.
        if (const auto rate = parsed.exchange_rate ? parsed.exchange_rate : parsed.vat_exchange_rate) {
            p.exchange_rate_info = m::ExchangeRateInfo{*rate, parsed.issue_date, std::nullopt};
        }
    }
    p.payment_method = parsed.payment_method;
    p.payment_date = parsed.payment_date;
    p.payment_description = parsed.payment_description;
    p.is_paid = parsed.is_paid;
    p.is_split_payment = parsed.is_split_payment;
    p.is_cash_accounting = parsed.is_cash_accounting;
    p.is_self_billing = parsed.is_self_billing;
    p.is_reverse_charge = parsed.is_reverse_charge;
    p.issue_place = parsed.issue_place;
    p.margin_procedure_type = parsed.margin_procedure_type;
    p.correction_reason = parsed.correction_reason;
    p.correction_type = parsed.correction_type;
    p.correction_period = parsed.correction_period;
    // The optional is set even when there are no ids, so the request holds an empty list and not
    // an absent one. The same goes for the references below.
    p.original_invoice_ids = std::optional<std::vector<std::int64_t>>(
        std::vector<std::int64_t>(original_invoice_ids.begin(), original_invoice_ids.end()));
    std::vector<m::CorrectedInvoiceRefPayload> refs;
    for (const auto& ref : corrected_invoice_refs) refs.push_back({ref.invoice_number, ref.issue_date, ref.ksef_number});
    p.corrected_invoice_refs = std::optional<std::vector<m::CorrectedInvoiceRefPayload>>(std::move(refs));
    p.allow_duplicate = false;

    for (const auto& line : parsed.line_items) {
        p.line_items.push_back(line_payload(line));
        // The document states one exemption basis for all its exempt lines, while the request
        // wants it on the line. Lines with another rate are left without it.
        if (line.vat_rate == "zw") {
            p.line_items.back().vat_exemption_reason_type = parsed.vat_exemption_reason_type;
            p.line_items.back().vat_exemption_reason = parsed.vat_exemption_reason;
        }
    }
    p.notes = notes_of(parsed);
    for (const auto& s : parsed.additional_subjects) {
        m::AdditionalSubjectPayload a;
        a.name = s.name;
        a.country_code = s.country_code;
        a.street = s.street;
        a.building_number = s.building_number;
        a.apartment_number = s.apartment_number;
        a.postal_code = s.postal_code;
        a.city = s.city;
        a.address_line1 = s.address_line1;
        a.address_line2 = s.address_line2;
        a.rola_inna = s.rola_inna;
        a.opis_roli = s.opis_roli;
        a.udzial = s.udzial;
        a.nr_klienta = s.nr_klienta;
        a.tax_id_type = std::string(tax_id_type_code(s.tax_id_type));
        a.tax_id_value = s.tax_id_value;
        if (s.tax_id_type == TaxIdType::NIP) a.nip = s.tax_id_value;
        a.rola = s.rola.value_or(1);
        p.additional_subjects.push_back(std::move(a));
    }
    for (const auto& adj : parsed.payment_adjustments) {
        // The reason is flattened here as well, since the request must hold it in its stored form.
        p.payment_adjustments.push_back(m::PaymentAdjustment{adj.kind, adj.amount, single_line(adj.reason), adj.origin});
    }
    return p;
}

// Copies out of `prepared` and leaves it intact for the caller. The import's own warnings are
// placed first, and those about dropped content are appended after them.
ParseInvoiceXmlResult import_result(const XmlImport& prepared) {
    ParseInvoiceXmlResult result;
    result.payload = parsed_invoice_to_create_payload(prepared.parsed, prepared.company_nip,
                                                      prepared.original_invoice_ids, prepared.corrected_invoice_refs);
    result.duplicate_exists = prepared.duplicate_exists;
    result.warnings = prepared.warnings;
    for (auto& warning : uncarried_content_warnings(prepared.parsed)) result.warnings.push_back(std::move(warning));
    return result;
}

util::Result<ParseInvoiceXmlResult> parse_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                      std::string_view xml) {
    auto prepared = prepare_xml_import(pool, company_id, xml);
    // A failed preparation is passed on with its error as it is, and no partial request is built.
    if (!prepared) return std::unexpected(prepared.error());
    return import_result(*prepared);
}

const records::RecordSpec<ParseInvoiceXmlResult>& ParseInvoiceXmlResult::json_spec() {
    using records::field;
    using S = ParseInvoiceXmlResult;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto spec =
        records::record_spec<S>("ParseInvoiceXmlResult", field("payload", &S::payload),
                                field("duplicate_exists", &S::duplicate_exists), field("warnings", &S::warnings));
    return spec;
}

}  // namespace fakton::invoice_xml
