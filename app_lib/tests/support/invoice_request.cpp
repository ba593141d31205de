/*
 * Builds invoice creation payloads with fixed buyer data, in which the contractor name, the date
 * and the lines vary. The many-line builder starts from the one-line payload and replaces its
 * lines, so both share the same header fields.
 */
#include "support/invoice_request.hpp"

namespace fakton::test {

db::models::CreateInvoicePayload issued_invoice_request(const std::string& contractor, const std::string& issue_date) {
    db::models::CreateInvoicePayload p;
    p.direction = records::Direction::issued;
    p.issue_date = issue_date;
    p.sale_date = issue_date;
    p.contractor_name = contractor;
    p.contractor_nip = "1234563218";
    p.contractor_street = "Prosta";
    p.contractor_building_number = "1";
    p.contractor_postal_code = "00-001";
    p.contractor_city = "Warszawa";
    db::models::CreateInvoiceLinePayload line;
    line.name = "Usługa";
    line.quantity = 1;
    line.unit_net_price = 100.0;
    line.vat_rate = "23";
    p.line_items.push_back(line);
    return p;
}

db::models::CreateInvoicePayload issued_invoice_request_of_lines(const std::string& contractor,
                                                                 const std::string& issue_date, int lines) {
    auto payload = issued_invoice_request(contractor, issue_date);
    // A copy, because clear() destroys the original; quantity and VAT rate carry over from it.
    auto line = payload.line_items.front();
    payload.line_items.clear();
    for (int i = 0; i < lines; ++i) {
        line.name = "Pozycja " + std::to_string(i + 1);
        // Three lines cost 10, 11 and 12, so 33.00 net together. A count of zero leaves no lines.
        line.unit_net_price = 10.0 + i;
        payload.line_items.push_back(line);
    }
    return payload;
}

}  // namespace fakton::test
