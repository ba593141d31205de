#pragma once

// Payment files for selected received invoices of a company: one transfer per payable invoice,
// a Polish reason for every invoice left out, the user's answers for payees missing from the
// VAT whitelist, and the bytes of the chosen format. Reads the database only; the caller
// writes the file.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/json_record.hpp"
#include "db/models/snapshots.hpp"
#include "payment_file/format.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}
namespace fakton::db::models {
struct CompanyConfig;
}

namespace fakton::commands::payment_file {

struct SkippedInvoice {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason;
    bool operator==(const SkippedInvoice&) const = default;
    static const records::RecordSpec<SkippedInvoice>& json_spec();
};

struct PaidDespiteNotListed {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    bool operator==(const PaidDespiteNotListed&) const = default;
    static const records::RecordSpec<PaidDespiteNotListed>& json_spec();
};

struct PaymentFileSummary {
    std::int64_t transfers_count = 0;
    std::vector<SkippedInvoice> skipped;
    std::vector<PaidDespiteNotListed> paid_despite_not_listed;
    bool operator==(const PaymentFileSummary&) const = default;
    static const records::RecordSpec<PaymentFileSummary>& json_spec();
};

struct PaymentFileBuild {
    std::string bytes;  // empty when no transfer was made
    std::string file_name;
    PaymentFileSummary summary;
};

// The user's answer for an invoice whose payee account is not on the whitelist.
enum class WhitelistDecision { pay_anyway, split_payment };

// Invoice id → decision, from a list of {"invoice_id", "decision"} objects or [id, decision]
// pairs; a later entry for an id replaces an earlier one.
util::Result<std::map<std::int64_t, WhitelistDecision>> decisions_from_json(const nlohmann::json& list);

// The file for the invoices `invoice_ids` (the user's order) of the company. `check_whitelist`
// is true in the production environment. `today` is "YYYY-MM-DD".
util::Result<PaymentFileBuild> build_payment_file(const db::Pool& pool, std::int64_t company_id,
                                                  std::span<const std::int64_t> invoice_ids,
                                                  ::fakton::payment_file::PaymentFormat format,
                                                  const std::map<std::int64_t, WhitelistDecision>& decisions,
                                                  bool check_whitelist, std::string_view today);

// The same, dated today.
util::Result<PaymentFileBuild> build_payment_file(const db::Pool& pool, std::int64_t company_id,
                                                  std::span<const std::int64_t> invoice_ids,
                                                  ::fakton::payment_file::PaymentFormat format,
                                                  const std::map<std::int64_t, WhitelistDecision>& decisions,
                                                  bool check_whitelist);

// The format's file name for today's local date.
std::string default_payment_file_name(::fakton::payment_file::PaymentFormat format);

// ---------------------------------------------------------------- window commands
// The arguments as the page sends them; the router's checks have refused bad ones already.

// "format": the format's `PaymentFormat`; "decisions": absent or null for none.
util::Result<::fakton::payment_file::PaymentFormat> format_arg(const nlohmann::json& args, std::string_view command);
util::Result<std::map<std::int64_t, WhitelistDecision>> decisions_arg(const nlohmann::json& args,
                                                                      std::string_view command);

// "invoiceIds", "format", "destPath", "decisions": the file of the active company's invoices.
// The whitelist gate follows the environment this process works in, the one whose journal
// the preflight filled. Written only when it holds a transfer, in one piece: an earlier file
// at the path is replaced whole or stays as it was.
std::expected<PaymentFileSummary, util::AppError> export_payment_file(const app_state::AppState& state,
                                                                      const nlohmann::json& args);

// ---------------------------------------------------------------- helpers

// The due date when it is a well-formed date not before today, else today.
std::string payment_date(const std::optional<std::string>& due_date, std::string_view today);

// "{street or city} {building}, {postal code} {city}" with empty parts left out.
std::string join_address(std::string_view street, std::string_view building, std::string_view postal_code,
                         std::string_view city);
std::string company_address(const db::models::CompanyConfig& company);
std::string snapshot_address(const db::models::ContractorSnapshot& snapshot);

// The supplier's NIP as typed: the NIP, else a tax identifier of type "nip".
std::optional<std::string> supplier_nip_raw(const db::models::ContractorSnapshot& snapshot);

// One planned transfer of the Elixir file, as the whitelist preflight sees it.
struct TransferTarget {
    std::string invoice_number;
    std::string payee_name;
    std::string nrb;  // 26 digits, valid check digits
    double amount = 0;
    std::optional<std::string> seller_nip;  // the invoice's contractor NIP when it is a valid NIP
    bool mpp_possible = false;              // valid supplier NIP and a positive VAT total
    bool operator==(const TransferTarget&) const = default;
};

// The transfer the PLN payment file would make for a received, unpaid invoice of the company,
// or none when the file would not contain it.
util::Result<std::optional<TransferTarget>> transfer_target(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t invoice_id);

// The first position that is not of kind "other".
const db::models::BankAccountSnapshot* recipient_account(std::span<const db::models::BankAccountSnapshot> snapshots);

enum class RecipientNrbError { missing, foreign, bad_checksum };
std::expected<std::string, RecipientNrbError> resolve_recipient_nrb(const db::models::BankAccountSnapshot* snapshot);

struct RecipientIban {
    std::string iban;
    std::optional<std::string> bic;
};
// The skip reason on failure.
util::Result<RecipientIban> resolve_recipient_iban(const db::models::BankAccountSnapshot* snapshot);

}  // namespace fakton::commands::payment_file
