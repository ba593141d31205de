#pragma once

// How invoices refer to each other: a settlement invoice settles advance invoices, a
// correction corrects earlier invoices; and the candidates the window offers when such a
// link is made.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/json_record.hpp"
#include "db/models/line_item.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// A row of `invoice_advance_links`, with the settling invoice's number when the links are
// read from the advance invoice's side.
struct InvoiceAdvanceLink {
    std::int64_t id = 0;
    std::int64_t settlement_invoice_id = 0;
    std::int64_t advance_invoice_id = 0;
    // The advance invoice's VAT summary as frozen JSON text (see advance_vat_summary_text).
    std::string advance_vat_summary;
    std::string advance_invoice_number;
    std::optional<std::string> advance_ksef_number;
    std::optional<std::string> settlement_invoice_number;  // joined, not a column
    double advance_net_total = 0.0;
    double advance_vat_total = 0.0;
    double advance_gross_total = 0.0;
    std::string created_at;

    bool operator==(const InvoiceAdvanceLink&) const = default;

    static const records::RecordSpec<InvoiceAdvanceLink>& json_spec();
};

// A row of `invoice_correction_links`.
struct InvoiceCorrectionLink {
    std::int64_t id = 0;
    std::int64_t correction_invoice_id = 0;
    std::optional<std::int64_t> original_invoice_id;  // null when not stored locally
    std::string original_invoice_number;
    std::string original_issue_date;
    std::optional<std::string> original_ksef_number;
    std::string created_at;
    // The buyer as the corrected invoice states it, when that invoice is stored: what a
    // correction of the buyer's data states in its document (Podmiot2K). Not part of the JSON.
    std::optional<ContractorSnapshot> original_buyer;

    bool operator==(const InvoiceCorrectionLink&) const = default;

    static const records::RecordSpec<InvoiceCorrectionLink>& json_spec();
};

// An issued advance invoice that a settlement may take. Written only.
struct AdvanceInvoiceForSettlement {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
    double net_total = 0.0;
    double vat_total = 0.0;
    double gross_total = 0.0;
    std::vector<InvoiceVatSummary> vat_summary;

    bool operator==(const AdvanceInvoiceForSettlement&) const = default;

    static const records::RecordSpec<AdvanceInvoiceForSettlement>& json_spec();
};

// An invoice that a correction may refer to. Written only.
struct CorrectableInvoice {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> ksef_number;
    std::string ksef_status;   // the stored code
    std::string invoice_type;  // the stored code
    double net_total = 0.0;
    double gross_total = 0.0;
    std::string currency_code;

    bool operator==(const CorrectableInvoice&) const = default;

    static const records::RecordSpec<CorrectableInvoice>& json_spec();
};

// An invoice's lines as the finalised corrections of it left them: the before-state a new
// correction of it states. Written only.
struct InvoiceLinesAsCorrected {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    // In the invoice's order, the lines corrections added last; each the stored line it stands
    // as: the invoice's own, or the after-line of the correction that last changed or added it.
    std::vector<InvoiceLineItem> line_items;
    // The numbers of the corrections applied, oldest first; none: the lines as issued.
    std::vector<std::string> corrections;

    bool operator==(const InvoiceLinesAsCorrected&) const = default;

    static const records::RecordSpec<InvoiceLinesAsCorrected>& json_spec();
};

// The frozen form of an advance invoice's VAT summary: a compact JSON array, one object a
// rate in the text order of the rate codes, each with "gross_amount", "net_amount",
// "vat_amount" and "vat_rate" in that order.
std::string advance_vat_summary_text(std::span<const InvoiceVatSummary> summary);

// A row of `invoice_advance_links`; `settlement_invoice_number` is taken from the column of
// that name when the query joins it in.
util::Result<InvoiceAdvanceLink> row_to_advance_link(SQLite::Statement& row);

// A row of `invoice_correction_links`.
util::Result<InvoiceCorrectionLink> row_to_correction_link(SQLite::Statement& row);

}  // namespace fakton::db::models
