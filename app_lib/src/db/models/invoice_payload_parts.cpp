/*
 * Supplies the parts an invoice request is made of: the JSON tables of its lines, bank accounts
 * and outside references, and the reading of dates. canonical_date is a strict left-to-right
 * parser built on read_digits, and it yields either one fixed spelling or nothing. The reference
 * record keeps its texts as they were given; its two accessors trim and normalise them on each
 * call and leave the record unchanged. The tables are built on first use and then shared by all
 * callers.
 */
#include "db/models/invoice_payload_parts.hpp"

#include <chrono>
#include <cstdio>

#include "util/text_util.hpp"

namespace fakton::db::models {

namespace {

// Reads one to `max_digits` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t max_digits, unsigned& out) {
    // `pos` moves past the digits taken, so the caller goes on from there. With no digit at `pos`
    // the result is false and `out` is 0. The limit also rules out overflow: the callers ask for
    // four digits at most, so `out` stays at or below 9999.
    std::size_t start = pos;
    out = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        out = out * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos > start;
}

}  // namespace

// Accepts short parts and pads them: "2024-2-5" gives "2024-02-05". Signs, blanks and other
// separators are refused. A fifth year digit fails too: in "20245-01-01" the first four are taken
// and the next character is not a dash.
std::optional<std::string> canonical_date(std::string_view text) {
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0;
    if (!read_digits(text, pos, 4, year)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, month)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, day)) return std::nullopt;
    // The whole text must be used up. In "2024-01-051" the day is read as 05 and the leftover "1"
    // refuses the date, as would a time of day after it.
    if (pos != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // The digits alone do not make a date; this checks month and day against the calendar, leap
    // years included. "2024-02-29" passes, "2023-02-29" and "2024-13-01" do not.
    if (!date.ok()) return std::nullopt;
    // The limits above keep the text at ten characters plus the closing zero, so it fits.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", year, month, day);
    return std::string(buffer);
}

// Trims first because canonical_date refuses blanks at either end. Nothing is returned when the
// rest is not a calendar date.
std::optional<std::string> CorrectedInvoiceRefPayload::issue_date_canonical() const {
    return canonical_date(util::text_util::trim(issue_date));
}

// Absent, empty and blank-only numbers all count as none. The result is a view and not a copy, so
// it must not outlive this record or a change to `ksef_number`.
std::optional<std::string_view> CorrectedInvoiceRefPayload::ksef_number_trimmed() const {
    if (!ksef_number) return std::nullopt;
    std::string_view trimmed = util::text_util::trim(*ksef_number);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A line may also come as an array, where a value's place decides its field. New fields therefore
// go at the end, with or_default: an array of 14 values fills the rows up to
// `vat_exemption_reason` and leaves the last two at their defaults.
const records::RecordSpec<CreateInvoiceLinePayload>& CreateInvoiceLinePayload::json_spec() {
    using L = CreateInvoiceLinePayload;
    static const auto spec =
        records::record_spec<L>("CreateInvoiceLinePayload",                                                  //
                                records::field("name", &L::name),                                            //
                                records::field("pkwiu", &L::pkwiu),                                          //
                                records::field("gtu_code", &L::gtu_code),                                    //
                                records::field("unit", &L::unit),                                            //
                                records::field("quantity", &L::quantity),                                    //
                                records::field("unit_net_price", &L::unit_net_price),                        //
                                records::field("calc_mode", &L::calc_mode),                                  //
                                records::field("unit_gross_price", &L::unit_gross_price),                    //
                                records::field("vat_rate", &L::vat_rate),                                    //
                                records::field("discount_percent", &L::discount_percent),                    //
                                records::field("cn_code", &L::cn_code),                                      //
                                records::field("description", &L::description),                              //
                                records::field("vat_exemption_reason_type", &L::vat_exemption_reason_type),  //
                                records::field("vat_exemption_reason", &L::vat_exemption_reason),            //
                                // Older arrays end before the two newest fields.
                                records::field("deposit_per_unit", &L::deposit_per_unit).or_default(),  //
                                records::field("is_before_correction", &L::is_before_correction).or_default());
    return spec;
}

// `kind` and `identifier` may be missing. As `kind` is the second row, only the object form can
// leave it out alone; in an array the values after it would move up into the wrong fields.
const records::RecordSpec<CreateInvoiceBankAccountPayload>& CreateInvoiceBankAccountPayload::json_spec() {
    using B = CreateInvoiceBankAccountPayload;
    static const auto spec = records::record_spec<B>("CreateInvoiceBankAccountPayload",                       //
                                                     records::field("bank_account_id", &B::bank_account_id),  //
                                                     records::field("kind", &B::kind).or_default(),           //
                                                     records::field("account_name", &B::account_name),        //
                                                     records::field("account_number", &B::account_number),    //
                                                     records::field("iban", &B::iban),                        //
                                                     records::field("swift", &B::swift),                      //
                                                     records::field("bank_name", &B::bank_name),              //
                                                     records::field("opis_rachunku", &B::opis_rachunku),      //
                                                     records::field("currency_code", &B::currency_code),      //
                                                     records::field("identifier", &B::identifier).or_default());
    return spec;
}

// Only `ksef_number` may be missing, and ksef_number_trimmed then reports none. `issue_date` is
// taken as text here; whether it is a date shows only when issue_date_canonical is called.
const records::RecordSpec<CorrectedInvoiceRefPayload>& CorrectedInvoiceRefPayload::json_spec() {
    using R = CorrectedInvoiceRefPayload;
    static const auto spec = records::record_spec<R>("CorrectedInvoiceRefPayload",                          //
                                                     records::field("invoice_number", &R::invoice_number),  //
                                                     records::field("issue_date", &R::issue_date),          //
                                                     records::field("ksef_number", &R::ksef_number).or_default());
    return spec;
}

}  // namespace fakton::db::models
