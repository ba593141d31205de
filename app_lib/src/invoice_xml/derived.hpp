#pragma once

// Values derived from what an FA(3) document states: VAT summary, line amounts, amount due,
// address parts, the invoice type, and a quick identity scan.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::invoice_xml {

// Element name (P_13_x, P_14_x) → value, as the parser met them.
using VatFieldTable = std::map<std::string, double, std::less<>>;

struct InvoiceIdentityPeek {
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_name;
    std::optional<std::string> seller_nip;
    std::optional<std::string> buyer_name;
};


std::vector<ParsedVatSummary> build_vat_summary(const VatFieldTable& fields);
std::vector<ParsedVatSummary> build_vat_summary_from_line_items(std::span<const ParsedLineItem> lines);

// Fills the amounts of a line at the end of its FaWiersz.
void complete_line(ParsedLineItem& line, bool had_p9a, bool had_p11);

std::optional<double> parsed_amount_due(std::span<const ParsedPaymentAdjustment> adjustments, bool has_do_zaplaty,
                                        double do_zaplaty, bool has_do_rozliczenia, double do_rozliczenia,
                                        std::string_view invoice_number, double gross_total);

// Splits AdresL1 (held in `street`) and AdresL2 (held in `postal_code`); free lines for a
// foreign country.
void parse_address_lines(ParsedContractor& contractor);
void parse_address_lines(ParsedAdditionalSubject& subject);

InvoiceIdentityPeek peek_invoice_identity(std::string_view document);

// "Nieznany RodzajFaktury '{}'" for a code outside the table.
util::Result<records::InvoiceType> rodzaj_to_internal_type(std::string_view code);

// A finite decimal number below 1e16 in magnitude (optional sign, point, optional exponent;
// inf and nan refused), or "Nie udało się sparsować {label} '{text}': {reason}".
util::Result<double> parse_field(std::string_view text, std::string_view label);

// Every amount the document stated or the reader derived from it (line values, VAT rows,
// totals, amount due, rates) within the amount range; the first one outside is named:
// "Faktura <number>: <what> ma nieprawidłową wartość (…) — …".
util::Result<void> check_parsed_amounts(const ParsedInvoice& invoice);

}  // namespace fakton::invoice_xml
