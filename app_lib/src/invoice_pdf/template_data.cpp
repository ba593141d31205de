/*
 * Turns an invoice with its lines, parties and payment data into the JSON object that the page is
 * laid out from, with the texts already translated and formatted and a flag for each optional
 * section. build_template_data runs once from top to bottom, and the helpers above it each make
 * one value or one sub-object. Formatted amounts and rates go through a single Texts object, which
 * remembers the first value that could not be printed; the build runs on and fails at the end.
 * Facts that depend on several rows or parties, such as the discount column or a foreign party,
 * are settled before the rows and objects that use them.
 */
#include "invoice_pdf/template_data.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/bank_account_kinds.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/address.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/format.hpp"
#include "invoice_xml/builder.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::invoice_pdf {

namespace {

namespace m = db::models;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::invoice_pdf::generator";

// Indexes into a label set, in the sets' fixed order.
enum class L : std::size_t {
    // The position is the array index, so a label added, removed or moved here must get the same
    // place in all three language tables. A table with too few entries still compiles and leaves
    // empty labels at its end, while one entry out of place shifts the labels after it.
    invoice_no,
    paid,
    amount_due,
    overpayment,
    adjustments,
    reason,
    amount,
    deposit,
    at_rate,
    due_date,
    account_no,
    account_description,
    description,
    split_payment_row,
    yes,
    col_no,
    col_name,
    col_unit,
    col_quantity,
    col_net_price,
    col_discount,
    col_net,
    col_vat_amount,
    col_gross,
    col_vat_rate,
    total,
    ksef_verification,
    ksef_number,
    verification_code,
    correction_of,
    correction_reason,
    correction_type,
    // The next three are the texts for the correction types "1", "2" and "3", chosen in
    // correction_type_text.
    correction_as_of_original,
    correction_as_of_correction,
    correction_as_of_other,
    seller,
    buyer,
    issue_date,
    sale_date,
    payment_method,
    currency,
    exchange_rate,
    exchange_rate_date,
    nbp_table,
    additional_subjects,
    payment_info,
    annotations,
    split_payment,
    cash_accounting,
    self_billing,
    reverse_charge,
    notes,
    // Not a heading but a value, printed in the unit cell of a line that has no unit of its own.
    default_unit,
    draft_banner,
    buyer_jst,
    buyer_gv,
    yes_upper,
    title_vat,
    title_vat_correcting,
    title_advance,
    title_advance_correcting,
    title_settlement,
    title_settlement_correcting,
    title_rr,
    title_margin,
    title_simplified,
    title_proforma,
    proforma_disclaimer,
    scan_to_pay,
    scan_and_enter_amount,
    vat_in_pln,
    exemption_basis,
    period,
    before_correction,
    after_correction,
    correction_due,
    correction_refund,
    // Put after a gross unit price when the same column also holds net ones.
    gross_price_mark,
    // The unit price column is headed by col_net_price, by this one, or by col_price when the
    // lines mix both kinds.
    col_gross_price,
    col_price,
    line_removed,
    // Must stay last, since its value is the size of each label table.
    count
};

using LabelSet = std::array<std::string_view, static_cast<std::size_t>(L::count)>;

// Polish, English, German: the order of PdfLanguage.
constexpr std::array<LabelSet, 3> kLabels{{
    {{
        "Faktura nr",
        "Zapłacono",
        "Do zapłaty",
        "Do rozliczenia (nadpłata)",
        "Rozliczenie",
        "Powód",
        "Kwota",
        "kaucja",
        "wg kursu",
        "Termin płatności",
        "Numer konta",
        "Opis rachunku",
        "Opis",
        "Mechanizm podzielonej płatności",
        "Tak",
        "Lp.",
        "Nazwa",
        "J.m.",
        "Ilość",
        "Cena netto",
        "Rabat",
        "Netto",
        "Kwota VAT",
        "Brutto",
        "Stawka VAT",
        "Razem",
        "Weryfikacja KSeF",
        "Numer KSeF",
        "Kod weryfikacyjny",
        "Korekta do faktury",
        "Przyczyna korekty",
        "Typ korekty",
        "w dacie faktury pierwotnej",
        "w dacie wystawienia korekty",
        "w innej dacie",
        "Sprzedawca",
        "Nabywca",
        "Data wystawienia",
        "Data sprzedaży",
        "Metoda płatności",
        "Kod waluty",
        "Kurs wymiany",
        "Data kursu",
        "Tabela NBP",
        "Dodatkowe podmioty",
        "Informacje o płatności",
        "Adnotacje",
        "Mechanizm podzielonej płatności",
        "Metoda kasowa",
        "Samofakturowanie",
        "Odwrotne obciążenie",
        "Uwagi",
        "szt.",
        "Wersja robocza — faktura nie została wysłana do KSeF",
        "Faktura dotyczy jednostki podrzędnej JST",
        "Faktura dotyczy członka grupy GV",
        "TAK",
        "FAKTURA VAT",
        "FAKTURA KORYGUJĄCA",
        "FAKTURA ZALICZKOWA",
        "KOREKTA FAKTURY ZALICZKOWEJ",
        "FAKTURA ROZLICZENIOWA",
        "KOREKTA FAKTURY ROZLICZENIOWEJ",
        "FAKTURA VAT RR",
        "FAKTURA VAT MARŻA",
        "FAKTURA UPROSZCZONA",
        "FAKTURA PRO-FORMA",
        "Niniejszy dokument nie jest dokumentem księgowym.",
        "Zeskanuj i zapłać",
        "Zeskanuj i wpisz kwotę w banku",
        "VAT w PLN",
        "Podstawa zwolnienia z VAT",
        "Okres",
        "przed korektą",
        "po korekcie",
        "Różnica do zapłaty",
        "Kwota do zwrotu",
        "brutto",
        "Cena brutto",
        "Cena",
        "pozycja usunięta",
    }},
    {{
        "Invoice No",
        "Paid",
        "Amount due",
        "Overpayment to settle",
        "Charges and deductions",
        "Reason",
        "Amount",
        "deposit",
        "at rate",
        "Due date",
        "Account no.",
        "Account description",
        "Description",
        "Split payment",
        "Yes",
        "No.",
        "Description",
        "Unit",
        "Qty",
        "Net Price",
        "Disc.",
        "Net",
        "VAT Amt",
        "Gross",
        "VAT Rate",
        "Total",
        "KSeF Verification",
        "KSeF Number",
        "Verification code",
        "Correction of invoice",
        "Correction reason",
        "Correction type",
        "as of original invoice date",
        "as of correction date",
        "as of other date",
        "Seller",
        "Buyer",
        "Issue Date",
        "Sale Date",
        "Payment Method",
        "Currency",
        "Exchange rate",
        "Rate date",
        "NBP table",
        "Additional subjects",
        "Payment Information",
        "Annotations",
        "Split payment mechanism",
        "Cash accounting method",
        "Self-billing",
        "Reverse charge",
        "Notes",
        "pcs",
        "Draft — invoice has not been sent to KSeF",
        "Invoice concerns a subordinate JST entity",
        "Invoice concerns a VAT group member",
        "YES",
        "INVOICE",
        "CORRECTIVE INVOICE",
        "ADVANCE INVOICE",
        "ADVANCE CORRECTIVE INVOICE",
        "SETTLEMENT INVOICE",
        "SETTLEMENT CORRECTIVE INVOICE",
        "VAT RR INVOICE",
        "MARGIN SCHEME INVOICE",
        "SIMPLIFIED INVOICE",
        "PRO FORMA INVOICE",
        "This document is not an accounting document.",
        "Scan to pay",
        "Scan and enter the amount in your bank app",
        "VAT in PLN",
        "VAT exemption basis",
        "Period",
        "before correction",
        "after correction",
        "Difference to pay",
        "Amount to be refunded",
        "gross",
        "Gross Price",
        "Price",
        "line removed",
    }},
    {{
        "Rechnung Nr.",
        "Bezahlt",
        "Zahlbetrag",
        "Zu verrechnende Überzahlung",
        "Zu- und Abschläge",
        "Grund",
        "Betrag",
        "Pfand",
        "zum Kurs",
        "Zahlungsziel",
        "Kontonummer",
        "Kontobeschreibung",
        "Beschreibung",
        "Split-Payment-Verfahren",
        "Ja",
        "Nr.",
        "Bezeichnung",
        "Einh.",
        "Menge",
        "Nettopreis",
        "Rabatt",
        "Netto",
        "MwSt.-Betrag",
        "Brutto",
        "MwSt.-Satz",
        "Gesamt",
        "KSeF-Verifizierung",
        "KSeF-Nummer",
        "Verifizierungscode",
        "Korrektur zur Rechnung",
        "Korrekturgrund",
        "Korrekturart",
        "zum Datum der Originalrechnung",
        "zum Datum der Korrektur",
        "zu anderem Datum",
        "Verkäufer",
        "Käufer",
        "Ausstellungsdatum",
        "Lieferdatum",
        "Zahlungsart",
        "Währung",
        "Wechselkurs",
        "Kursdatum",
        "NBP-Tabelle",
        "Weitere Beteiligte",
        "Zahlungsinformationen",
        "Anmerkungen",
        "Split-Payment-Verfahren",
        "Ist-Versteuerung",
        "Gutschriftverfahren",
        "Umkehrung der Steuerschuldnerschaft",
        "Anmerkungen",
        "Stk.",
        "Entwurf — Rechnung wurde nicht an KSeF gesendet",
        "Rechnung betrifft eine untergeordnete JST-Einheit",
        "Rechnung betrifft ein Mitglied einer MwSt.-Gruppe",
        "JA",
        "RECHNUNG",
        "KORREKTURRECHNUNG",
        "VORAUSZAHLUNGSRECHNUNG",
        "KORREKTUR DER VORAUSZAHLUNGSRECHNUNG",
        "ABRECHNUNGSRECHNUNG",
        "KORREKTUR DER ABRECHNUNGSRECHNUNG",
        "MWST-RR-RECHNUNG",
        "RECHNUNG MIT DIFFERENZBESTEUERUNG",
        "VEREINFACHTE RECHNUNG",
        "PRO-FORMA-RECHNUNG",
        "Dieses Dokument ist kein Buchhaltungsbeleg.",
        "Scannen und bezahlen",
        "Scannen und Betrag in der Bank-App eingeben",
        "MwSt. in PLN",
        "Grundlage der Steuerbefreiung",
        "Zeitraum",
        "vor der Korrektur",
        "nach der Korrektur",
        "Zu zahlender Differenzbetrag",
        "Zu erstattender Betrag",
        "brutto",
        "Bruttopreis",
        "Preis",
        "Position entfernt",
    }},
}};

// The keys are values of margin_procedure_type and the texts follow in the order of the label
// tables. A code without an entry is printed as stored by margin_text, with an error in the log.
constexpr std::array<Translated, 4> kMarginProcedures{{
    {"ART", {"procedura marży - dzieła sztuki", "Margin scheme — Works of art", "Kunstgegenstände/Sonderregelung"}},
    {"TRAVEL", {"procedura marży dla biur podróży", "Margin scheme — Travel agents", "Sonderregelung für Reisebüros"}},
    {"USED_GOODS",
     {"procedura marży - towary używane", "Margin scheme — Second-hand goods", "Gebrauchtgegenstände/Sonderregelung"}},
    {"COLLECTIBLES",
     {"procedura marży - przedmioty kolekcjonerskie i antyki", "Margin scheme — Collector's items and antiques",
      "Sammlungsstücke und Antiquitäten/Sonderregelung"}},
}};

// The keys are values of payment_method. A code without an entry is printed as stored, with a
// warning in the log.
constexpr std::array<Translated, 9> kPaymentMethods{{
    {"cash", {"Gotówka", "Cash", "Bargeld"}},
    {"card", {"Karta", "Card", "Karte"}},
    {"voucher", {"Bon", "Voucher", "Gutschein"}},
    {"cheque", {"Czek", "Cheque", "Scheck"}},
    {"credit", {"Kredyt", "Credit", "Kredit"}},
    {"transfer", {"Przelew", "Transfer", "Überweisung"}},
    {"mobile", {"Mobilna", "Mobile", "Mobil"}},
    {"compensation", {"Kompensata", "Compensation", "Kompensation"}},
    {"other", {"Inne", "Other", "Sonstige"}},
}};

// Fills a cell whose value the document does not state, so that an exempt line is not read as one
// with a VAT of zero.
const std::string kEmDash = "—";

std::string opt_text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

// The view points into the string inside the optional, so it is valid only while that string lives
// unchanged. The callers pass it straight to address_texts, which returns owned strings.
std::optional<std::string_view> opt_view(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// The texts of one build in one language; the first amount or rate that cannot be printed is
// kept as the build's failure.
class Texts {
public:
    // The language is used directly as an index, so a value beyond the three tables would read
    // outside kLabels. The reference member is sound because the tables are constants that live as
    // long as the program.
    explicit Texts(PdfLanguage language) : language_(language), labels_(kLabels[static_cast<std::size_t>(language)]) {}

    [[nodiscard]] std::string label(L which) const { return std::string(labels_[static_cast<std::size_t>(which)]); }
    [[nodiscard]] PdfLanguage language() const { return language_; }

    // Not const, because a failure is noted in error_. The caller gets a string in either case and
    // need not test each amount by itself.
    std::string amount(double value) { return keep(format_amount(value, language_)); }
    // The callers pass the digit limit of the XML builder and the FA(3) name of the field, such as
    // "P_8B", along with the value.
    std::string trimmed(double value, int max_digits, std::string_view field) {
        return keep(format_trimmed_amount(value, max_digits, field, language_));
    }
    std::string rate(double value) { return keep(format_rate(language_, value)); }
    // A plain number (a percentage) with the language's decimal sign.
    [[nodiscard]] std::string decimal(double value) const {
        // 12.5 reads "12,5" in Polish and German and "12.5" in English. No failure is recorded on
        // this path.
        std::string text = shortest_decimal(value);
        if (language_ != PdfLanguage::en) std::replace(text.begin(), text.end(), '.', ',');
        return text;
    }
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    // The build's failure: an earlier unprintable value, else `message`.
    [[nodiscard]] std::string first_error(std::string message) const {
        // Used where the build has to stop early. A value that had already failed by then would
        // have been the reported error at the end, so it takes precedence over the new message.
        if (error_) return *error_;
        return message;
    }

private:
    // A failed text is replaced by an empty string, which does not reach the page, because
    // build_template_data returns the error instead of the data.
    std::string keep(util::Result<std::string> text) {
        if (text) return std::move(*text);
        fail(std::move(text.error()));
        return {};
    }

    PdfLanguage language_;
    const LabelSet& labels_;
    std::optional<std::string> error_;
};

// A pro forma is titled by its document kind, whatever its invoice type. A VAT invoice with a
// margin procedure gets the same title as the MARGIN type, while the correcting types keep their
// own titles even when a procedure is set.
std::string title(const m::Invoice& invoice, const Texts& t) {
    using T = records::InvoiceType;
    if (invoice.document_kind == records::DocumentKind::proforma) return t.label(L::title_proforma);
    switch (invoice.invoice_type) {
        case T::VAT:
            return t.label(invoice.margin_procedure_type ? L::title_margin : L::title_vat);
        case T::VAT_CORRECTING:
            return t.label(L::title_vat_correcting);
        case T::ADVANCE:
            return t.label(L::title_advance);
        case T::ADVANCE_CORRECTING:
            return t.label(L::title_advance_correcting);
        case T::SETTLEMENT:
            return t.label(L::title_settlement);
        case T::SETTLEMENT_CORRECTING:
            return t.label(L::title_settlement_correcting);
        case T::MARGIN:
            return t.label(L::title_margin);
        case T::RR:
            return t.label(L::title_rr);
        case T::SIMPLIFIED:
            return t.label(L::title_simplified);
    }
    // The switch has no default case, so a compiler can warn about an unhandled invoice type. A
    // value outside the cases ends up here with the plain VAT title.
    return t.label(L::title_vat);
}

// There are three outcomes. Without a procedure the text is empty, and this is logged as an error
// just for the MARGIN type, which is expected to have one. A known code gives its translation, and
// an unknown code is returned as it is, so that the annotation is not lost.
std::string margin_text(const m::Invoice& invoice, PdfLanguage language) {
    if (!invoice.margin_procedure_type) {
        if (invoice.invoice_type == records::InvoiceType::MARGIN) {
            util::log::get(kTarget)->error(
                "Invoice {}: invoice_type = Margin but margin_procedure_type is empty — PDF prints the margin title "
                "without the procedure annotation",
                invoice.id);
        }
        return {};
    }
    const std::string& code = *invoice.margin_procedure_type;
    if (auto text = translate(kMarginProcedures, code, language)) return std::string(*text);
    util::log::get(kTarget)->error(
        "Nieznana procedura marży '{}' — adnotacja PDF bez tłumaczenia zamiast wymaganej prawem treści", code);
    return code;
}

// The raw code is the fallback, so an unlisted method still shows on the invoice. It is a warning
// here and an error for a margin procedure, whose wording is required by law.
std::string payment_method_text(const m::Invoice& invoice, PdfLanguage language) {
    if (!invoice.payment_method) return {};
    const std::string& code = *invoice.payment_method;
    if (auto text = translate(kPaymentMethods, code, language)) return std::string(*text);
    util::log::get(kTarget)->warn("Nieznana forma płatności '{}' — etykieta PDF bez tłumaczenia", code);
    return code;
}

// Looks at the field alone and not at the invoice type. A value other than the three known ones
// gives an empty text without a log line.
std::string correction_type_text(const m::Invoice& invoice, const Texts& t) {
    if (!invoice.correction_type) return {};
    const std::string& type = *invoice.correction_type;
    if (type == "1") return t.label(L::correction_as_of_original);
    if (type == "2") return t.label(L::correction_as_of_correction);
    if (type == "3") return t.label(L::correction_as_of_other);
    return {};
}

// Several originals share one text, in the form "FV/1 (date), KSeF: number; FV/2 (date)". The KSeF
// part is left out for an original that has no such number, and no links at all give an empty
// text.
std::string corrected_invoices_text(std::span<const m::InvoiceCorrectionLink> corrections) {
    std::string out;
    for (const auto& link : corrections) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{} ({})", link.original_invoice_number, link.original_issue_date);
        if (link.original_ksef_number) out += fmt::format(", KSeF: {}", *link.original_ksef_number);
    }
    return out;
}

// Lines at line feeds; a carriage return before a line feed goes, a final line feed adds no
// empty line, nothing is trimmed.
std::vector<std::string> text_lines(std::string_view text) {
    // "A\r\nB\n" gives "A" and "B", and "A\n\nB" keeps the empty line in the middle. A text that
    // is a single line feed gives one empty line, while an empty text gives none. A carriage
    // return at the very end stays, since no line feed follows it.
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // With no line feed left, end is npos and substr takes the whole rest; the loop then
        // breaks before remove_prefix could be called with an overflowing count.
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct AddressTexts {
    std::string street;
    std::string city_line;
    // Stays empty when the invoice prints no country names.
    std::string country;
};

// The free lines when they apply, else the structured address in the country's order.
AddressTexts address_texts(const std::optional<m::FreeAddressLineViews>& free_lines, std::string_view country_code,
                           std::string_view street, std::string_view building_number,
                           std::optional<std::string_view> apartment, std::string_view postal_code,
                           std::string_view city, bool foreign, PdfLanguage language) {
    AddressTexts out;
    // The free lines replace the structured address as a whole and are not mixed with it. They
    // fill the same slots, the first line as the street and the second, if there is one, as the
    // city line, so the layout handles both kinds alike.
    if (free_lines) {
        out.street = std::string(free_lines->line1);
        out.city_line = std::string(free_lines->line2.value_or(std::string_view{}));
    } else {
        auto [street_line, city_line] =
            address_lines(country_code, street, building_number, apartment, postal_code, city);
        out.street = std::move(street_line);
        out.city_line = std::move(city_line);
    }
    // The flag is settled once for the whole invoice, so the parties print their countries
    // together: a Polish seller shows its country as soon as one other party is abroad.
    if (foreign) out.country = address_format::country_name(country_code, language);
    return out;
}

// Every key is written even when its value is empty, because the layout rejects data in which a
// key is missing. The arguments are taken by value and moved into the object.
json party_object(std::string name, AddressTexts address, std::string tax_id, std::string email, std::string phone) {
    return json{{"name", std::move(name)},
                {"street", std::move(address.street)},
                {"city_line", std::move(address.city_line)},
                {"country", std::move(address.country)},
                {"tax_id", std::move(tax_id)},
                {"email", std::move(email)},
                {"phone", std::move(phone)}};
}

json company_party(const m::Invoice& invoice, const m::CompanyConfig& company, bool foreign, PdfLanguage language) {
    auto address =
        address_texts(company.free_address_lines(), company.country_code, company.street, company.building_number,
                      opt_view(company.apartment_number), company.postal_code, company.city, foreign, language);
    // The PL prefix is added on an issued invoice that involves a foreign party, unless the stored
    // number already starts with those letters in either case: "1234567890" prints as "NIP:
    // PL1234567890", while "pl1234567890" stays as stored. A number shorter than two characters is
    // no problem, since substr stops at its end.
    const bool prefixed = foreign && invoice.direction == records::Direction::issued &&
                          !util::text_util::equals_ignore_ascii_case(std::string_view(company.nip).substr(0, 2), "PL");
    std::string tax_id = prefixed ? fmt::format("NIP: PL{}", company.nip) : fmt::format("NIP: {}", company.nip);
    return party_object(company.company_name, std::move(address), std::move(tax_id), opt_text(company.email),
                        opt_text(company.phone));
}

// The line is empty without a value, without a type or with the type NONE. VAT_EU and OTHER get a
// readable label; another type serves as its own label, so NIP prints as "NIP: " and the number.
// These labels do not depend on the PDF language.
std::string contractor_tax_id(const m::ContractorSnapshot& snapshot) {
    if (!snapshot.tax_id_value || snapshot.tax_id_value->empty()) return {};
    const std::string& type = snapshot.tax_id_type;
    if (type.empty() || type == "NONE") return {};
    std::string_view kind = type;
    if (type == "VAT_EU")
        kind = "VAT UE";
    else if (type == "OTHER")
        kind = "Inny";
    return fmt::format("{}: {}", kind, *snapshot.tax_id_value);
}

json contractor_party(const m::ContractorSnapshot& snapshot, bool foreign, PdfLanguage language) {
    auto address = address_texts(snapshot.free_address_lines(), snapshot.country_code, opt_text(snapshot.street),
                                 opt_text(snapshot.building_number), opt_view(snapshot.apartment_number),
                                 opt_text(snapshot.postal_code), opt_text(snapshot.city), foreign, language);
    // No e-mail or phone is passed, so these two are empty for the contractor whether it is
    // printed as buyer or as seller.
    return party_object(snapshot.name, std::move(address), contractor_tax_id(snapshot), {}, {});
}

// A NIP is taken from its own field, the other types from tax_id_value. A subject of type NIP
// without a nip falls past the first test and matches none of the later ones, so its text is
// empty. OTHER prints the bare value without a label, unlike in contractor_tax_id.
std::string subject_tax_id(const m::AdditionalSubject& subject) {
    const std::string& type = subject.tax_id_type;
    if (type == "NIP" && subject.nip) return fmt::format("NIP: {}", *subject.nip);
    if (!subject.tax_id_value) return {};
    if (type == "VAT_EU") return fmt::format("VAT UE: {}", *subject.tax_id_value);
    if (type == "PESEL") return fmt::format("PESEL: {}", *subject.tax_id_value);
    if (type == "OTHER") return *subject.tax_id_value;
    return {};
}

json subject_object(const m::AdditionalSubject& subject, bool foreign, PdfLanguage language) {
    const auto address = address_texts(subject.free_address_lines(), subject.country_code, opt_text(subject.street),
                                       opt_text(subject.building_number), opt_view(subject.apartment_number),
                                       opt_text(subject.postal_code), opt_text(subject.city), foreign, language);
    std::string joined;
    // Empty parts are skipped, so no doubled commas arise: a street "Main 1", no city line and the
    // country Germany give "Main 1, Germany". Additional subjects have this one address text,
    // where the seller and buyer keep three separate ones.
    for (const auto* part : {&address.street, &address.city_line, &address.country}) {
        if (part->empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += *part;
    }
    // The role label is asked for without a language, so it reads the same in every PDF.
    return json{{"rola_text", fmt::format("{}. {}", subject.rola, m::role_label(subject.rola))},
                {"name", subject.name},
                {"tax_id", subject_tax_id(subject)},
                {"address", std::move(joined)}};
}

json payment_entry(std::string label, std::string value, bool bold) {
    return json{{"label", std::move(label)}, {"value", std::move(value)}, {"bold", bold}};
}

json payment_details(const m::Invoice& invoice, std::span<const m::BankAccountSnapshot> accounts, const Texts& t) {
    // The order of the pushes is the order on the page: the due date, the accounts as given, then
    // the split payment row.
    json entries = json::array();
    if (invoice.due_date) entries.push_back(payment_entry(t.label(L::due_date), *invoice.due_date, true));
    for (const auto& account : accounts) {
        // An account of this kind is printed with its name as the label and its identifier as the
        // value. One of the two is enough, and the other is then an empty string.
        if (account.kind == db::bank_account_kinds::KIND_OTHER) {
            const bool named = !account.account_name.empty() || (account.identifier && !account.identifier->empty());
            if (!named) {
                util::log::get(kTarget)->warn(
                    "Other-payment snapshot has neither a name nor an identifier; skipping in PDF");
                continue;
            }
            entries.push_back(payment_entry(account.account_name, opt_text(account.identifier), true));
            if (account.opis_rachunku)
                entries.push_back(payment_entry(t.label(L::description), *account.opis_rachunku, false));
            continue;
        }
        // An empty string counts as missing, so that no label is printed with nothing behind it.
        const bool has_number = account.account_number && !account.account_number->empty();
        const bool has_iban = account.iban && !account.iban->empty();
        // Without either number the bank name, SWIFT code and description are dropped as well,
        // because by themselves they would not tell the payer where to send the money.
        if (!has_number && !has_iban) {
            util::log::get(kTarget)->warn(
                "Bank account snapshot '{}' has no account_number or iban; skipping snapshot details in PDF",
                account.account_name);
            continue;
        }
        // Both numbers are printed when both are stored, and use_iban picks the bold one, so
        // exactly one of the two stands out.
        if (has_number)
            entries.push_back(payment_entry(t.label(L::account_no), format_account_number(*account.account_number),
                                            !invoice.use_iban));
        if (has_iban) entries.push_back(payment_entry("IBAN", format_account_number(*account.iban), invoice.use_iban));
        if (account.bank_name) entries.push_back(payment_entry("Bank", *account.bank_name, false));
        if (account.swift) entries.push_back(payment_entry("SWIFT/BIC", *account.swift, false));
        if (account.opis_rachunku)
            entries.push_back(payment_entry(t.label(L::account_description), *account.opis_rachunku, false));
    }
    if (invoice.is_split_payment)
        entries.push_back(payment_entry(t.label(L::split_payment_row), t.label(L::yes), true));
    return entries;
}

// The VAT of each summary field in PLN, for the fields that state it, as the FA(3) document
// states it (P_14_xW).
util::Result<std::vector<std::optional<double>>> vat_in_pln(const m::Invoice& invoice,
                                                            std::span<const invoice_xml::RateField> fields,
                                                            double rate) {
    // One slot for each field, in the same order, so that the caller can read values[i] beside
    // fields[i]. A slot left empty means that the field states no VAT in PLN, which is different
    // from a VAT of zero.
    std::vector<std::optional<double>> values(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        if (!field.index || !invoice_xml::rate_group_has_vat_in_pln(*field.index)) continue;
        // The VAT is rounded before it is multiplied, so the PLN figure starts from a money amount
        // and not from the unrounded remains of a sum.
        const double value = util::money_product(util::round_money(field.vat), rate);
        // NaN or an overflow ends the build with a text that names the field. The index counts
        // from 0 and the field names from 1, so index 0 is reported as P_14_1W.
        if (!std::isfinite(value)) {
            return std::unexpected(fmt::format(
                "Nieprawidłowa wartość kwoty VAT w PLN (faktura id={}, pole P_14_{}W): vat_amount={}, kurs={} — "
                "wynik nie jest liczbą skończoną",
                invoice.id, *field.index + 1, shortest_decimal(field.vat), shortest_decimal(rate)));
        }
        values[i] = value;
    }
    return values;
}

// The label of a summary field: its rates' labels, each once ("0" and "0 KR" both read
// "0% (kraj)"; 23% and 22% fill one field and read "23% / 22%").
std::string rate_field_label(const invoice_xml::RateField& field, PdfLanguage language) {
    std::vector<std::string> labels;
    for (const auto& code : field.codes) {
        // Compared by the printed label and not by the code, since two codes can share one text.
        // The labels keep the order in which their codes first appear.
        auto label = vat_rate_label(code, language);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    }
    std::string out;
    for (const auto& label : labels) out += (out.empty() ? "" : " / ") + label;
    return out;
}

std::string deposit_text(const m::InvoiceLineItem& line, const std::string& currency, Texts& t) {
    if (!line.deposit_per_unit) return {};
    const double per_unit = *line.deposit_per_unit;
    // Tested before the conversion to whole grosze, which has no way to hold NaN or infinity. Such
    // a line prints without a deposit and the build goes on.
    if (!std::isfinite(per_unit) || !std::isfinite(line.quantity)) return {};
    // A deposit of 0.50 on 24 units is 1200 grosze, handed to the formatter as 12.0. A product
    // below one grosz, negative ones included, prints nothing.
    const std::int64_t grosze = util::product_grosze(per_unit, line.quantity);
    if (grosze < 1) return {};
    return fmt::format("{} {} {}", t.label(L::deposit), t.amount(static_cast<double>(grosze) / 100.0), currency);
}

// `marked`: the invoice is a correction stating lines before and after it, so each row says which
// it is (a before row and its after row share one line number and would read as two sales).
// A line priced from gross states its unit gross price, as its FA(3) line does (P_9B).
bool gross_priced(const m::InvoiceLineItem& line, bool margin) { return line.unit_gross_price && !margin; }

// The discount the document states for the line: a gross-priced line has it inside its unit
// gross price and states none, so the page shows none either.
bool states_discount(const m::InvoiceLineItem& line, bool margin) {
    return line.discount_percent && *line.discount_percent != 0.0 && !gross_priced(line, margin);  // NaN counts
}

// `mixed_prices`: the column holds net and gross prices, so a gross one says which it is.
// `removed`: a before-line no after-line follows, the line the correction takes off.
json line_row(const m::InvoiceLineItem& line, const std::string& currency, bool has_discount, bool marked,
              bool removed, bool margin, bool mixed_prices, Texts& t) {
    // This one flag selects the price, the field name and the mark together. Under the margin
    // procedure it is false even when a gross price is stored, so the net price is printed then.
    const bool gross = gross_priced(line, margin);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a gross-priced line has its gross price
    std::string price = gross ? t.trimmed(*line.unit_gross_price, invoice_xml::UNIT_PRICE_MAX_DIGITS, "P_9B")
                              : t.trimmed(line.unit_net_price, invoice_xml::UNIT_PRICE_MAX_DIGITS, "P_9A");
    if (gross && mixed_prices) price += " " + t.label(L::gross_price_mark);
    // Under the margin procedure the document states no rate and no VAT.
    const bool no_vat = margin || is_exempt_vat_rate(line.vat_rate);
    // The mark is empty unless the table is marked, and a removed line gets two texts, in English
    // "before correction; line removed". The key unit_net_price also carries the gross price of a
    // gross-priced line; the column heading or the mark after the price tells the reader which it
    // is.
    json row{
        {"line_number", line.line_number},
        {"name", line.name},
        {"correction_mark",
         !marked    ? std::string()
         : removed  ? t.label(L::before_correction) + "; " + t.label(L::line_removed)
                    : t.label(line.is_before_correction ? L::before_correction : L::after_correction)},
        {"deposit_text", deposit_text(line, currency, t)},
        {"unit", line.unit ? *line.unit : t.label(L::default_unit)},
        // As many decimals as the FA(3) document gives them, so both show one figure.
        {"quantity", t.trimmed(line.quantity, invoice_xml::QUANTITY_MAX_DIGITS, "P_8B")},
        {"unit_net_price", std::move(price)},
        {"net_amount", t.amount(line.net_amount)},
        {"vat_rate", margin ? kEmDash : vat_rate_label(line.vat_rate, t.language())},
        {"vat_amount", no_vat ? kEmDash : t.amount(line.vat_amount)},
        {"gross_amount", t.amount(line.gross_amount)},
    };
    // Depends on the whole table and not on this line, so that every row has the same cells as the
    // header. A line that states no discount gets a dash.
    if (has_discount)
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): states_discount checks the percent
        row["discount"] = states_discount(line, margin) ? fmt::format("{}%", t.decimal(*line.discount_percent)) : kEmDash;
    return row;
}

}  // namespace

util::Result<nlohmann::json> build_template_data(const m::Invoice& invoice, std::span<const m::InvoiceLineItem> lines,
                                                 std::span<const m::InvoiceVatSummary> vat_summary,
                                                 const m::CompanyConfig& company,
                                                 const m::ContractorSnapshot* contractor,
                                                 std::span<const m::BankAccountSnapshot> bank_accounts,
                                                 std::span<const m::InvoiceCorrectionLink> corrections,
                                                 std::span<const m::AdditionalSubject> subjects, const QrMode& qr_mode,
                                                 const std::optional<Personalisation>& personalisation,
                                                 const std::optional<PaymentQr>& payment_qr, PdfLanguage language,
                                                 std::span<const m::PaymentAdjustment> adjustments) {
    Texts t(language);
    const bool issued = invoice.direction == records::Direction::issued;
    const bool foreign_currency = invoice.currency_code != "PLN";
    // The keys written to this object below do not depend on the invoice: a label is set even when
    // its section is hidden, and a text that does not apply is an empty string. The layout checks
    // the data for missing keys, so a new key must be set on every path as well.
    json data = json::object();

    data["app_version"] = FAKTON_VERSION;
    data["title"] = title(invoice, t);
    data["subtitle"] = fmt::format("{}: {}", t.label(L::invoice_no), invoice.invoice_number);
    data["margin_procedure_text"] = margin_text(invoice, language);

    // The original invoices and the reason are taken over for a correcting type only, so data left
    // on an invoice of another type is not printed.
    const bool correction = m::is_correcting(invoice.invoice_type);
    data["is_correction"] = correction;
    data["correction_original_label"] = t.label(L::correction_of);
    data["correction_original_text"] = correction ? corrected_invoices_text(corrections) : std::string();
    data["correction_reason_label"] = t.label(L::correction_reason);
    data["correction_reason"] = correction ? opt_text(invoice.correction_reason) : std::string();
    data["correction_type_label"] = t.label(L::correction_type);
    data["correction_type_text"] = correction_type_text(invoice, t);

    data["seller_label"] = t.label(L::seller);
    data["buyer_label"] = t.label(L::buyer);
    data["issue_date_label"] = t.label(L::issue_date);
    data["issue_date"] = invoice.issue_date;
    data["sale_date_label"] = t.label(L::sale_date);
    data["sale_date"] = opt_text(invoice.sale_date);
    // The period the invoice covers, stated when both of its dates are known and no single sale
    // date is given: the FA(3) document states one or the other.
    data["period_label"] = t.label(L::period);
    data["period_text"] = !invoice.sale_date && invoice.period_start && invoice.period_end
                              ? fmt::format("{} – {}", *invoice.period_start, *invoice.period_end)
                              : std::string();
    data["payment_method_label"] = t.label(L::payment_method);
    data["payment_method_text"] = payment_method_text(invoice, language);
    data["currency_label"] = t.label(L::currency);
    data["currency_code"] = invoice.currency_code;

    data["has_buyer_flags"] = invoice.contractor_is_jst || invoice.contractor_is_gv;
    // When both flags are set, the two sentences share one line with a middle dot between them.
    std::string flags;
    if (invoice.contractor_is_jst) flags = t.label(L::buyer_jst);
    if (invoice.contractor_is_gv) {
        if (!flags.empty()) flags += "   ·   ";
        flags += t.label(L::buyer_gv);
    }
    data["buyer_flags_text"] = std::move(flags);

    // Shown whenever it is stored, without a look at the currency. The PLN equivalent of the
    // amount due further down also asks for a currency other than PLN.
    const auto& rate_info = invoice.exchange_rate_info;
    data["has_exchange_rate"] = rate_info.has_value();
    data["exchange_rate_label"] = t.label(L::exchange_rate);
    data["exchange_rate_text"] =
        rate_info ? fmt::format("1 {} = {} PLN", invoice.currency_code, t.rate(rate_info->rate)) : std::string();
    data["exchange_rate_date_label"] = t.label(L::exchange_rate_date);
    data["exchange_rate_date_text"] = rate_info ? rate_info->date : std::string();
    data["exchange_rate_table_no_label"] = t.label(L::nbp_table);
    data["exchange_rate_table_no_text"] = rate_info ? opt_text(rate_info->table_no) : std::string();

    // The company's personalisation is printed on its own documents only.
    const bool personalised = issued && personalisation.has_value();
    // The order of the tests matters: personalisation is dereferenced only after personalised has
    // shown that it holds a value.
    const bool has_logo = personalised && personalisation->logo.has_value();
    data["has_logo"] = has_logo;
    // One of two fixed names, chosen by the stored format, or an empty string when no logo is
    // printed.
    data["logo_filename"] =
        has_logo ? (personalisation->logo->format == invoice_pdf::logo::LogoFormat::Svg ? "logo.svg" : "logo.png") : "";
    // The text belongs to the company settings, yet it is printed only when a personalisation was
    // passed in and the invoice is an issued one.
    const auto extra_lines = personalised && company.invoice_extra_text ? text_lines(*company.invoice_extra_text)
                                                                        : std::vector<std::string>{};
    data["has_invoice_extra_text"] = !extra_lines.empty();
    data["invoice_extra_text_lines"] = extra_lines;

    // One party outside Poland is enough. This must be known before the first party object is
    // made, because the country lines and the prefix of the company's NIP depend on it.
    bool foreign = !m::is_polish_country_code(company.country_code);
    if (contractor && !m::is_polish_country_code(contractor->country_code)) foreign = true;
    for (const auto& subject : subjects)
        if (!m::is_polish_country_code(subject.country_code)) foreign = true;

    json company_side = company_party(invoice, company, foreign, language);
    json contractor_side;
    if (contractor) {
        contractor_side = contractor_party(*contractor, foreign, language);
    } else {
        // Without a contractor a received invoice has no seller, which is a failure, while an
        // issued one merely loses its buyer data and goes on. An exchange rate that could not be
        // printed above is reported in place of this message.
        if (!issued) {
            return std::unexpected(t.first_error(
                fmt::format("Faktura otrzymana '{}' nie ma kontrahenta (sprzedawcy) — nie można wygenerować PDF",
                            invoice.invoice_number)));
        }
        util::log::get(kTarget)->warn("Issued invoice '{}' has no contractor — buyer data will be empty in PDF",
                                      invoice.invoice_number);
        // Empty strings under the usual keys, so the layout still finds a complete party object.
        contractor_side = party_object({}, {}, {}, {}, {});
    }
    // The company is the seller on what it issues and the buyer on what it receives. The labels
    // stay where they are and the two objects change places.
    data["seller"] = issued ? company_side : contractor_side;
    data["buyer"] = issued ? contractor_side : company_side;

    data["has_additional_subjects"] = !subjects.empty();
    data["additional_subjects_label"] = t.label(L::additional_subjects);
    json subject_list = json::array();
    for (const auto& subject : subjects) subject_list.push_back(subject_object(subject, foreign, language));
    data["additional_subjects"] = std::move(subject_list);

    data["has_payment_info"] = !bank_accounts.empty() || invoice.due_date.has_value() || invoice.is_split_payment;
    data["payment_info_label"] = t.label(L::payment_info);
    data["payment_details"] = payment_details(invoice, bank_accounts, t);
    data["has_payment_qr"] = payment_qr.has_value();
    // A caption is written even when there is no code, and has_payment_qr tells whether it
    // applies. manual_amount switches to the caption that asks the payer to type the amount.
    data["payment_qr_caption"] =
        t.label(payment_qr && payment_qr->manual_amount ? L::scan_and_enter_amount : L::scan_to_pay);

    // A correction states what it changes: the difference to pay or, when it lowers the
    // invoice, the amount to return.
    const double stated = invoice.amount_due.value_or(invoice.gross_total);
    // An amount due of -50 on an ordinary invoice is an overpayment and prints as 50. A correction
    // without an amount due and with a gross total of -50 is a refund of 50. An ordinary invoice
    // without an amount due is neither of the two, so a negative gross total keeps its sign.
    const bool overpaid = invoice.amount_due && *invoice.amount_due < 0;
    const bool refund = correction && stated < 0;
    const double due = overpaid || refund ? std::fabs(stated) : stated;
    // The order of the tests decides. Paid wins over the rest, and the refund comes before the
    // overpayment because a correction with a negative amount due meets both conditions.
    const L due_label = invoice.is_paid ? L::paid
                        : refund        ? L::correction_refund
                        : overpaid      ? L::overpayment
                        : correction    ? L::correction_due
                                        : L::amount_due;
    data["amount_due_text"] = fmt::format("{}: {} {}", t.label(due_label), t.amount(due), invoice.currency_code);
    std::string due_pln;
    // Worked out from the amount after its sign was dropped, so it agrees with the figure printed
    // beside it: 100 EUR at a rate of 4.25 gives 425 PLN. An invoice in PLN gets no such text even
    // when a rate is stored.
    if (rate_info && foreign_currency) {
        due_pln = fmt::format("({} PLN {} {} PLN/{})", t.amount(util::money_product(due, rate_info->rate)),
                              t.label(L::at_rate), t.rate(rate_info->rate), invoice.currency_code);
    }
    data["amount_due_pln_text"] = std::move(due_pln);

    data["is_paid"] = invoice.is_paid;
    data["is_split_payment"] = invoice.is_split_payment;
    data["is_cash_accounting"] = invoice.is_cash_accounting;
    data["is_self_billing"] = invoice.is_self_billing;
    data["is_reverse_charge"] = invoice.is_reverse_charge;
    // The basis of the exempt lines, as the document states it (a margin sale shows no rate).
    std::vector<std::string> bases;
    // Settled once and then used for the exemption basis, the line rows and the VAT summary, so
    // that the three treat the invoice the same way.
    const bool margin = m::is_margin(invoice.invoice_type, invoice.margin_procedure_type);
    for (const auto& line : lines) {
        if (margin || line.vat_rate != "zw" || !line.vat_exemption_reason) continue;
        // Trimmed before the comparison, so lines that differ only in outer white space give one
        // basis. A blank basis is left out, and the others keep the order of the lines.
        std::string basis(util::text_util::trim(*line.vat_exemption_reason));
        if (!basis.empty() && std::find(bases.begin(), bases.end(), basis) == bases.end())
            bases.push_back(std::move(basis));
    }
    std::string exemption;
    for (const auto& basis : bases) exemption += (exemption.empty() ? "" : "; ") + basis;
    data["exemption_basis_text"] =
        exemption.empty() ? std::string() : fmt::format("{}: {}", t.label(L::exemption_basis), exemption);
    // The exemption basis is enough by itself to show the section, even when none of the four
    // flags is set.
    data["has_annotations"] = invoice.is_split_payment || invoice.is_cash_accounting || invoice.is_self_billing ||
                              invoice.is_reverse_charge || !exemption.empty();
    data["annotations_label"] = t.label(L::annotations);
    data["split_payment_text"] = t.label(L::split_payment);
    data["cash_accounting_text"] = t.label(L::cash_accounting);
    data["self_billing_text"] = t.label(L::self_billing);
    data["reverse_charge_text"] = t.label(L::reverse_charge);
    data["notes_label"] = t.label(L::notes);
    data["notes"] = opt_text(invoice.notes);

    // The same test that line_row applies to each line, so the column cannot appear with nothing
    // but dashes in it.
    const bool has_discount =
        std::ranges::any_of(lines, [margin](const auto& line) { return states_discount(line, margin); });
    // With three lines, no gross-priced one gives the net heading, three give the gross heading,
    // and one or two give the neutral heading with the gross prices marked. An invoice without
    // lines gets the net heading.
    const auto gross_lines = std::ranges::count_if(lines, [margin](const auto& l) { return gross_priced(l, margin); });
    const bool mixed_prices = gross_lines > 0 && static_cast<std::size_t>(gross_lines) < lines.size();
    const L price_column = gross_lines == 0 ? L::col_net_price : mixed_prices ? L::col_price : L::col_gross_price;
    json items_header = json::array({t.label(L::col_no), t.label(L::col_name), t.label(L::col_unit),
                                     t.label(L::col_quantity), t.label(price_column)});
    // The header is a plain list, so the order of the pushes fixes the order of the columns. The
    // discount stands between the unit price and the net amount and makes ten columns out of nine.
    if (has_discount) items_header.push_back(t.label(L::col_discount));
    for (auto text : {t.label(L::col_net), std::string("VAT"), t.label(L::col_vat_amount), t.label(L::col_gross)})
        items_header.push_back(std::move(text));
    data["items_header"] = std::move(items_header);
    data["has_discount"] = has_discount;
    json line_rows = json::array();
    // Needs both a correcting type and at least one before-line. A correction that has none keeps
    // its rows unmarked.
    const bool marked = correction && std::ranges::any_of(lines, &m::InvoiceLineItem::is_before_correction);
    // The lines come in the document's order, each after-line right after its before-line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // In the sequence before, after, before, before, after, the third line is removed, because
        // another before-line follows it and not its own after-line. A before-line at the very end
        // is removed too, and testing for the end first keeps lines[i + 1] within bounds.
        const bool removed = marked && lines[i].is_before_correction &&
                             (i + 1 == lines.size() || lines[i + 1].is_before_correction);
        line_rows.push_back(
            line_row(lines[i], invoice.currency_code, has_discount, marked, removed, margin, mixed_prices, t));
    }
    data["line_items"] = std::move(line_rows);

    // One row per FA(3) summary field; a margin sale has one field (P_13_11) whatever its lines' rates.
    std::vector<invoice_xml::RateField> fields;
    if (margin) {
        // The reference points into the vector, so nothing may be added to fields while the sums
        // are being built.
        auto& sale = fields.emplace_back();
        for (const auto& row : vat_summary) {
            sale.net += row.net_amount;
            sale.vat += row.vat_amount;
            sale.gross += row.gross_amount;
        }
        // Without summary rows the single field would print a row of zeros and turn
        // has_vat_summary on, so it is taken out again.
        if (vat_summary.empty()) fields.clear();
    } else {
        fields = invoice_xml::rate_fields(vat_summary);
    }
    // Has one empty slot for each field from the start, so the row loop can index it even when no
    // VAT in PLN is worked out.
    std::vector<std::optional<double>> pln_values(fields.size());
    // A margin sale states no VAT, in PLN or otherwise.
    if (foreign_currency && invoice.vat_exchange_rate && !margin) {
        // The rate comes from vat_exchange_rate, a field apart from the exchange_rate_info printed
        // above. A value that is not finite ends the build here, though a text that failed earlier
        // is reported first.
        auto values = vat_in_pln(invoice, fields, *invoice.vat_exchange_rate);
        if (!values) return std::unexpected(t.first_error(std::move(values.error())));
        pln_values = std::move(*values);
    }
    // Only the fields that state VAT in PLN get a value.
    const bool has_vat_pln = std::ranges::any_of(pln_values, [](const auto& value) { return value.has_value(); });
    data["has_vat_summary"] = !fields.empty();
    // The PLN column goes in before the gross amount, making five columns instead of four. A
    // foreign invoice in which no field has a PLN figure stays at four.
    json vat_header = json::array({t.label(L::col_vat_rate), t.label(L::col_net), "VAT"});
    if (has_vat_pln) vat_header.push_back(t.label(L::vat_in_pln));
    vat_header.push_back(t.label(L::col_gross));
    data["vat_header"] = std::move(vat_header);
    json vat_rows = json::array();
    std::string margin_row_label;
    // Read back from the data because a second call of margin_text would log its error again.
    // Without a stored procedure the text is empty, and the margin title names the row.
    if (margin) {
        margin_row_label = data["margin_procedure_text"].get<std::string>();
        if (margin_row_label.empty()) margin_row_label = t.label(L::title_margin);
    }
    // Adds up the PLN figures of the fields instead of converting the invoice's total VAT, since
    // rounding could make that differ from the sum of the rows.
    double pln_total = 0.0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        // A margin sale's row is the sale under its procedure (P_13_11), not a rate.
        const bool states_vat = !margin && !std::ranges::all_of(field.codes, is_exempt_vat_rate);
        // The VAT cell is a dash when all rates of the field are exempt, so one taxed rate among
        // them is enough to print the sum. all_of is true for an empty list, which gives a field
        // without codes a dash as well.
        json out{{"vat_rate", margin ? margin_row_label : rate_field_label(field, language)},
                 {"net_amount", t.amount(field.net)},
                 {"vat_amount", states_vat ? t.amount(field.vat) : kEmDash},
                 {"gross_amount", t.amount(field.gross)}};
        if (has_vat_pln) {
            // A field that states no VAT in PLN shows a dash in this column and adds nothing to
            // the total.
            const auto& pln = pln_values[i];
            out["vat_amount_pln"] = pln ? t.amount(*pln) : kEmDash;
            if (pln) pln_total += *pln;
        }
        vat_rows.push_back(std::move(out));
    }
    data["vat_summary"] = std::move(vat_rows);
    data["has_vat_pln"] = has_vat_pln;
    data["vat_total_pln"] = has_vat_pln ? t.amount(pln_total) : std::string();
    data["total_label"] = t.label(L::total);
    // These three are the totals stored on the invoice and are not summed from the rows above.
    data["net_total"] = t.amount(invoice.net_total);
    data["vat_total"] = t.amount(invoice.vat_total);
    data["gross_total"] = t.amount(invoice.gross_total);

    // The KSeF heading, number and code texts below are filled for an online link alone. With an
    // offline link or none they stay empty, even when the invoice holds the values.
    const bool online = qr_mode.kind == QrMode::Kind::Online;
    const bool offline = qr_mode.kind == QrMode::Kind::Offline;
    // The flags follow the mode alone, as no image is at hand here. They rely on
    // resolve_verification_codes naming just those codes for which it made an image.
    data["has_qr_code"] = qr_mode.kind != QrMode::Kind::None;
    data["is_offline_qr"] = offline;
    data["has_certificate_qr"] = offline && qr_mode.certificate_link.has_value();
    data["ksef_label"] = online ? t.label(L::ksef_verification) : std::string();
    data["ksef_number_text"] = online && invoice.ksef_number
                                   ? fmt::format("{}: {}", t.label(L::ksef_number), *invoice.ksef_number)
                                   : std::string();
    data["verification_code_text"] =
        online && invoice.verification_code
            ? fmt::format("{}: {}", t.label(L::verification_code), *invoice.verification_code)
            : std::string();

    const bool proforma = invoice.document_kind == records::DocumentKind::proforma;
    data["is_proforma"] = proforma;
    data["proforma_disclaimer"] = t.label(L::proforma_disclaimer);
    // A pro forma gets no draft banner even while its KSeF status is draft, since it is marked by
    // its own disclaimer.
    data["is_draft"] = !proforma && invoice.ksef_status == records::KsefStatus::draft;
    data["lang"] = std::string(to_code(language));
    data["draft_banner"] = t.label(L::draft_banner);

    data["has_payment_adjustments"] = !adjustments.empty();
    json adjustment_rows = json::array();
    for (const auto& adjustment : adjustments) {
        // A deduction gets a minus sign in front of the formatted text and the amount itself is
        // not negated, so charges and deductions can share one column.
        const bool deduction = adjustment.kind == records::PaymentAdjustmentKind::deduction;
        adjustment_rows.push_back(
            json{{"reason", adjustment.reason}, {"amount", (deduction ? "−" : "") + t.amount(adjustment.amount)}});
    }
    data["payment_adjustments"] = std::move(adjustment_rows);
    data["adjustments_label"] = t.label(L::adjustments);
    data["adjustments_header"] = json::array({t.label(L::reason), t.label(L::amount)});

    // The single check for all the texts made above, so it must stay behind the last use of t.
    // Without it the data would go out with an empty string where an amount or rate could not be
    // printed.
    if (t.error()) return std::unexpected(*t.error());
    return data;
}

}  // namespace fakton::invoice_pdf
