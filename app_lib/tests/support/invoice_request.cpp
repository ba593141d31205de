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

}  // namespace fakton::test
