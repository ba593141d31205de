#pragma once

// Invoices in shapes other than one row: the full invoice with everything that belongs to
// it, a row of the invoice list, and the month's counts and money totals. All are written
// only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/contractor.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "records/json_record.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// One invoice with its lines, summaries, parties, accounts, links and attachments. The
// invoice's own members stay one level down, under "invoice".
struct InvoiceWithDetails {
    Invoice invoice;
    std::vector<InvoiceLineItem> line_items;
    std::vector<InvoiceVatSummary> vat_summary;
    // The live contractor named by the invoice, when it still exists.
    std::optional<Contractor> contractor;
    std::optional<ContractorSnapshot> contractor_snapshot;
    std::vector<BankAccountSnapshot> bank_accounts;
    std::vector<PaymentAdjustment> payment_adjustments;
    std::optional<std::string> xml_content;
    std::vector<InvoiceAttachment> attachments;
    std::vector<InvoiceAdvanceLink> advance_links;     // the advances this invoice settles
    std::vector<InvoiceAdvanceLink> settlement_links;  // the settlements of this advance
    std::vector<InvoiceCorrectionLink> correction_links;
    std::vector<AdditionalSubject> additional_subjects;

    bool operator==(const InvoiceWithDetails&) const = default;

    static const records::RecordSpec<InvoiceWithDetails>& json_spec();
};

// One row of the invoice list. Enumerated members keep a stored text that is no code, so
// one bad row does not lose the list.
struct InvoiceListItem {
    std::int64_t id = 0;
    records::Decoded<records::Direction> direction = records::Direction::issued;
    records::Decoded<records::InvoiceType> invoice_type = records::InvoiceType::VAT;
    std::string invoice_number;
    std::string issue_date;
    // The date that places the invoice in a month under the month date mode.
    std::string month_assignment_date;
    std::optional<std::string> due_date;
    std::optional<std::string> contractor_name;
    std::string currency_code;
    double net_total = 0.0;
    double gross_total = 0.0;
    records::Decoded<records::KsefStatus> ksef_status = records::KsefStatus::draft;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_send_error;
    bool is_paid = false;
    bool internal_is_paid = false;
    bool is_read = false;
    std::optional<double> nbp_rate;
    std::optional<std::string> nbp_rate_date;
    bool has_attachment = false;
    std::optional<std::string> qr_code_url;
    records::Decoded<records::DocumentKind> document_kind = records::DocumentKind::invoice;
    records::Decoded<std::optional<records::ProformaStatus>> proforma_status = std::optional<records::ProformaStatus>{};
    std::optional<std::int64_t> realized_as_invoice_id;
    std::int64_t company_id = 0;
    // Set by the list operation after the query.
    bool has_whitelist_alert = false;
    bool has_number_clash = false;

    bool operator==(const InvoiceListItem&) const = default;

    static const records::WrittenRecordSpec<InvoiceListItem>& json_spec();
};

// A row of the list query: members 1 to 25 from the columns of their names (the month date
// and the attachment mark as computed columns); the last two are left false.
util::Result<InvoiceListItem> row_to_list_item(SQLite::Statement& row);

// Counts of the current month, over invoices only (no pro-formas).
struct DashboardStats {
    std::int64_t issued_this_month = 0;
    std::int64_t received_this_month = 0;
    std::int64_t drafts = 0;
    std::int64_t ready_to_send = 0;

    bool operator==(const DashboardStats&) const = default;

    static const records::RecordSpec<DashboardStats>& json_spec();
};

// The totals of one currency in a month summary.
struct CurrencyBreakdown {
    std::string currency_code;
    double net_total = 0.0;
    double vat_total = 0.0;
    double gross_total = 0.0;
    // Null when some invoice of a foreign currency lacks an NBP rate.
    std::optional<double> gross_pln;
    std::int64_t missing_rate_count = 0;

    bool operator==(const CurrencyBreakdown&) const = default;

    static const records::RecordSpec<CurrencyBreakdown>& json_spec();
};

// Money totals of one month per direction and currency.
struct MonthlyAmountSummary {
    double issued_gross_pln = 0.0;
    double received_gross_pln = 0.0;
    std::int64_t issued_missing_rate_count = 0;
    std::int64_t received_missing_rate_count = 0;
    std::vector<CurrencyBreakdown> issued_by_currency;
    std::vector<CurrencyBreakdown> received_by_currency;

    bool operator==(const MonthlyAmountSummary&) const = default;

    static const records::RecordSpec<MonthlyAmountSummary>& json_spec();
};

}  // namespace fakton::db::models
