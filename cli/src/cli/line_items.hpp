#pragma once

// The short line form that the create tools accept: a line may name a stored product by
// `product_id` instead of repeating its data. Before a create request is read, its
// `line_items` array is rewritten into full invoice lines, filled from the products.
// Also the pro-forma list's status filter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload_boundary.hpp"
#include "db/models/invoice_payload_parts.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::cli::line_items {

struct CliLineItemInput {
    std::optional<std::int64_t> product_id;
    double quantity = 0.0;
    std::optional<std::string> name;
    std::optional<double> unit_net_price;
    std::optional<double> unit_gross_price;
    std::optional<std::string> calc_mode;
    std::optional<std::string> vat_rate;
    std::optional<std::string> unit;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    // Absent (take the product's), null (no deposit) or a number.
    std::optional<std::optional<double>> deposit_per_unit;
    // On a correction: the line states the corrected invoice as it was (counted negative), as
    // the window's before/after pairs do.
    std::optional<bool> is_before_correction;

    static const records::RecordSpec<CliLineItemInput>& json_spec();
};

// The lines of the company's document, in input order; the first failing line ends the run.
// Each line's quantity is above zero; a correction's (`correction`) may be 0, as where its
// after-state withdraws a line.
util::Result<std::vector<db::models::CreateInvoiceLinePayload>> expand_line_items(
    const db::Pool& pool, std::int64_t company_id, const std::vector<CliLineItemInput>& lines,
    const std::string& currency, bool correction = false);

// Rewrites the payload's `line_items` in place, read as `reading` says (an agent's lines refuse
// a member no line has). A product named on several lines is noted on standard error (never a
// failure).
util::Result<void> preprocess_invoice_line_items(const db::Pool& pool, std::int64_t company_id,
                                                 nlohmann::json& payload,
                                                 const db::models::PayloadReading& reading = {});

// The ids of the rows whose stored pro-forma status this version cannot read, in row order.
std::vector<std::int64_t> unreadable_proforma_status_ids(const std::vector<db::models::InvoiceListItem>& rows);

// Keeps the rows in `status`, in order. Rows with no status or an unreadable one never match;
// the unreadable ones are named in one warning line so that nothing vanishes unnoticed.
void retain_proformas_with_status(std::vector<db::models::InvoiceListItem>& rows, records::ProformaStatus status);

}  // namespace fakton::cli::line_items
