#pragma once

// The whitelist commands of the window: the state of one invoice's accounts, the bulk and the
// single check a user starts, and the check before a payment file is written, with the JSON
// bodies in which their results reach the page.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.hpp"
#include "util/error.hpp"
#include "whitelist/client.hpp"
#include "whitelist/invoice_states.hpp"
#include "whitelist/recheck.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}

namespace fakton::commands::whitelist {

using ::fakton::whitelist::Availability;
using ::fakton::whitelist::InvoiceAccountState;

inline constexpr std::string_view no_active_company_code = "NO_ACTIVE_COMPANY";
inline constexpr std::string_view unavailable_message =
    "Sprawdzanie na białej liście VAT działa tylko w środowisku produkcyjnym.";
inline constexpr std::string_view missing_seller_nip_message =
    "Brak poprawnego NIP-u sprzedawcy — rachunku nie da się sprawdzić na białej liście VAT.";

struct BulkWhitelistResult {
    std::uint32_t listed = 0;
    std::uint32_t not_listed = 0;
    std::uint32_t failed = 0;  // failed or unchecked
    std::uint32_t not_applicable = 0;
    std::uint32_t skipped_invoices = 0;
    bool rate_limited = false;
    bool operator==(const BulkWhitelistResult&) const = default;
    static const records::RecordSpec<BulkWhitelistResult>& json_spec();
};

struct ManualCheckResult {
    InvoiceAccountState account;
    std::optional<std::string> error_kind;  // of the check's last query failure
    std::optional<std::string> error;
    static const records::RecordSpec<ManualCheckResult>& json_spec();
};

struct InvoiceWhitelist {
    Availability availability = Availability::unavailable;
    std::vector<InvoiceAccountState> accounts;
    static const records::RecordSpec<InvoiceWhitelist>& json_spec();
};

struct FlaggedTransfer {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string seller_name;
    double amount = 0;
    bool mpp_possible = false;
    InvoiceAccountState account;
    static const records::RecordSpec<FlaggedTransfer>& json_spec();
};

struct PaymentPreflight {
    Availability availability = Availability::unavailable;
    std::vector<FlaggedTransfer> flagged;
    bool rate_limited = false;
    static const records::RecordSpec<PaymentPreflight>& json_spec();
};

// ---------------------------------------------------------------- helpers

// Nothing in production; elsewhere the "WHITELIST_UNAVAILABLE" error.
std::expected<void, util::AppError> require_available(const app_state::AppState& state);
using ::fakton::whitelist::recheck::limit_error;
// The local date "YYYY-MM-DD".
std::string today();

// ---------------------------------------------------------------- command cores

std::expected<BulkWhitelistResult, util::AppError> bulk_check_core(const app_state::AppState& state,
                                                                   std::span<const std::int64_t> invoice_ids);

// A fresh search of the invoice's seller, then the account's own check when the search
// answered; `account` must be one of the invoice's accounts exactly.
std::expected<ManualCheckResult, util::AppError> check_invoice_account_core(const app_state::AppState& state,
                                                                            std::int64_t invoice_id,
                                                                            std::string_view account);

// From the journal alone; no query, no quota.
util::Result<InvoiceWhitelist> get_invoice_whitelist_core(const app_state::AppState& state, std::int64_t invoice_id);

// The transfers the payment file would make for `invoice_ids`, brought up to date with the
// manual quota, and those whose account is not confirmed on the list.
util::Result<PaymentPreflight> preflight_payment_core(const db::Pool& pool, std::int64_t company_id,
                                                      std::span<const std::int64_t> invoice_ids,
                                                      Availability availability,
                                                      ::fakton::whitelist::client::MfClient* client,
                                                      const std::filesystem::path& data_dir, std::string_view today);

// The body of `preflight_payment_whitelist`.
std::expected<PaymentPreflight, util::AppError> preflight_payment_whitelist(const app_state::AppState& state,
                                                                            std::span<const std::int64_t> invoice_ids);

// ---------------------------------------------------------------- IPC bodies (compact JSON)

std::string availability_body(Availability availability);  // the bare JSON string
std::string body(const InvoiceWhitelist& value);
std::string body(const PaymentPreflight& value);
std::string body(const ManualCheckResult& value);
std::string body(const BulkWhitelistResult& value);

}  // namespace fakton::commands::whitelist
