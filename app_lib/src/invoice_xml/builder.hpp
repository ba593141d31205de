#pragma once

// Writes the FA(3) document of one stored invoice: the text the send pipeline stores with the
// invoice and encrypts for KSeF, and that the PDF and the XML export use. Reads only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/text_util.hpp"

namespace fakton::db::models {
struct Invoice;
struct InvoiceLineItem;
struct InvoiceVatSummary;
struct CompanyConfig;
struct ContractorSnapshot;
struct BankAccountSnapshot;
struct InvoiceAdvanceLink;
struct InvoiceCorrectionLink;
struct AdditionalSubject;
struct PaymentAdjustment;
}  // namespace fakton::db::models

namespace fakton::libxml {
class XmlWriter;
}

namespace fakton::invoice_xml {

using libxml::XmlWriter;

// The target namespace of the FA(3) schema, version 1-0E.
inline constexpr std::string_view FA3_NAMESPACE = "http://crd.gov.pl/wzor/2025/06/25/13775/";

// The whole document, or a Polish sentence; no partial document. `buyer` may be null.
util::Result<std::string> build_invoice_xml(const db::models::Invoice& invoice,
                                            std::span<const db::models::InvoiceLineItem> lines,
                                            std::span<const db::models::InvoiceVatSummary> vat_summary,
                                            const db::models::CompanyConfig& config,
                                            const db::models::ContractorSnapshot* buyer,
                                            std::span<const db::models::BankAccountSnapshot> bank_accounts,
                                            std::span<const db::models::InvoiceAdvanceLink> advance_links,
                                            std::span<const db::models::InvoiceCorrectionLink> correction_links,
                                            std::span<const db::models::AdditionalSubject> additional_subjects,
                                            std::span<const db::models::PaymentAdjustment> payment_adjustments);

// The seller's address must be complete before a document can be written.
util::Result<void> validate_seller(const db::models::CompanyConfig& config);

// The characters the schema counts in a text it collapses (runs of blanks, tabs and line breaks
// as one, none at either end): what its length limits are measured in.
std::size_t schema_char_count(std::string_view text);

// How many entries of at most 256 characters the invoice's notes take in the document.
std::size_t notes_entry_count(std::string_view notes);

// Whether a Podmiot3's share is one the document can state (a percent from 0 to 100 with at
// most 6 fraction digits; a decimal comma and a trailing "%" are taken as meant).
bool is_share_in_percent(std::string_view text);

// The five XML special characters replaced by their entities.
std::string escaped_text(std::string_view text);

// is_valid_idwew lives in util/text_util.hpp: the KSeF login context checks it too.
using util::text_util::is_valid_idwew;

// The 11 rate groups of P_13_x / P_14_x (0 to 10), or "Nierozpoznana stawka VAT: '{}'. …".
util::Result<std::size_t> vat_rate_to_field_index(std::string_view code);
// One FA(3) summary field (P_13_x with its P_14_x) and the summary rows of the rates it gathers
// ("0" and "0 KR" both fill P_13_6_1), added. `index` is the rate group; none for a rate code
// no field takes, which keeps a row of its own.
struct RateField {
    std::optional<std::size_t> index;
    std::vector<std::string> codes;  // in the order the summary gives them
    double net = 0.0;
    double vat = 0.0;
    double gross = 0.0;
};
// The fields of a VAT summary in the document's order (P_13_1 first), then the unknown codes.
std::vector<RateField> rate_fields(std::span<const db::models::InvoiceVatSummary> vat_summary);
// Whether the rate group states its VAT in PLN too (P_14_xW). `index` must be below 11.
bool rate_group_has_vat_in_pln(std::size_t index);
// The net and VAT fields of a rate group ("P_13_1" and "P_14_1"; the VAT field is empty for the
// groups without VAT). `index` must be below 11.
std::string_view rate_group_net_field(std::size_t index);
std::string_view rate_group_vat_field(std::size_t index);
// The P_12 code of a line ("0" is written "0 KR", "np" is written "np I").
util::Result<std::string_view> vat_rate_to_p12(std::string_view code);

// "street building[/apartment]" (the city when there is no street) and "postal city".
std::string format_address_l1(std::string_view street, std::string_view building,
                              const std::optional<std::string>& apartment, std::string_view city);
std::string format_address_l2(std::string_view postal_code, std::string_view city);

// Number forms of the document: exactly `digits` fraction digits, or at least two and at most
// `max_digits` with trailing zeros beyond the second dropped. Non-finite values are refused
// with a sentence naming `field`.
util::Result<std::string> fixed_amount(double value, int digits, std::string_view field);
util::Result<std::string> trimmed_amount(double value, int max_digits, std::string_view field);
// `trimmed_amount` of a value a person typed (a quantity, a unit price): refused, naming
// `field`, when it has more significant digits than a double carries exactly, so the document
// never states a number other than the one given.
util::Result<std::string> exact_trimmed_amount(double value, int max_digits, std::string_view field);

// The most fraction digits a line's quantity (P_8B) and unit net price (P_9A) keep in the
// document, and so on every page that prints them.
inline constexpr int QUANTITY_MAX_DIGITS = 6;
inline constexpr int UNIT_PRICE_MAX_DIGITS = 8;

// Element primitives over the writer. Text is refused when it holds a control character other
// than tab, LF and CR, or is not UTF-8, with a sentence naming the element.
util::Result<void> start_elem(XmlWriter& writer, std::string_view name);
util::Result<void> end_elem(XmlWriter& writer, std::string_view name);
util::Result<void> write_text(XmlWriter& writer, std::string_view name, std::string_view text);
util::Result<void> write_simple_elem(XmlWriter& writer, std::string_view name, std::string_view text);

}  // namespace fakton::invoice_xml
