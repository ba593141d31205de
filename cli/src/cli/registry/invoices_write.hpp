#pragma once

// The invoice write tools on one stored invoice: finalise, take back to draft, mark paid or
// unpaid (a local annotation), copy as a new draft; and saving the company's KSeF token.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/registry/invoice_ref.hpp"
#include "cli/registry/registry.hpp"
#include "db/models/invoice.hpp"

namespace fakton::db::models {
struct InvoiceWithDetails;
}

namespace fakton::cli::registry::invoices_write {

// One invoice reference, under the help text of its tool.
template <const char* Name, const char* Help>
struct RefParams {
    InvoiceRef id;
    static const auto& params() {
        static const auto table =
            param_table<RefParams>(Name, "", param("id", &RefParams::id).positional("ID").required().help(Help));
        return table;
    }
    static const auto& json_spec() { return params().json(); }
};

inline constexpr char kFinalizeName[] = "FinalizeInvoiceParams";
inline constexpr char kFinalizeHelp[] = "Invoice ID to finalize (ID faktury do zatwierdzenia)";
inline constexpr char kUnfinalizeName[] = "UnfinalizeInvoiceParams";
inline constexpr char kUnfinalizeHelp[] = "Invoice ID to unfinalize (ID faktury do cofnięcia)";
inline constexpr char kMarkName[] = "MarkByNumberParams";
inline constexpr char kMarkHelp[] = "ID lub numer faktury";

using UnfinalizeInvoiceParams = RefParams<kUnfinalizeName, kUnfinalizeHelp>;
using MarkByNumberParams = RefParams<kMarkName, kMarkHelp>;

// `confirmation_token` and `send_now` come only from agents: the command line finalizes at
// once and never sends.
struct FinalizeInvoiceParams {
    InvoiceRef id;
    std::optional<std::string> confirmation_token;
    bool send_now = false;
    static const auto& params();
    static const auto& json_spec();
};

struct MarkInvoicePaidParams {
    std::int64_t id = 0;
    bool is_paid = false;
    static const auto& params();
    static const auto& json_spec();
};

struct CopyInvoiceParams {
    InvoiceRef id;
    std::optional<std::string> issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> due_date;
    static const auto& params();
    static const auto& json_spec();
};

struct GeneratePaymentFileParams {
    std::vector<std::int64_t> invoice_ids;
    std::string format;
    std::optional<std::string> output_dir;
    std::optional<std::string> confirmation_token;
    static const auto& params();
    static const auto& json_spec();
};

struct KsefAuthorizeParams {
    std::string token;
    static const auto& params();
    static const auto& json_spec();
};

// The standard-error note on a stored document whose NBP rate is missing.
void warn_nbp_rate_missing(const db::models::Invoice& invoice, const std::string& error);

// The standard-error note on an issued foreign-currency document for a buyer abroad that names
// an account without IBAN.
void warn_accounts_without_iban(const db::models::InvoiceWithDetails& document);

// Over MCP in production: the user's switch, then two calls (a preview with a token, then the
// finalization with it).
util::Result<nlohmann::json> finalize_invoice(Ctx& ctx, const FinalizeInvoiceParams& params);
util::Result<nlohmann::json> unfinalize_invoice(Ctx& ctx, const UnfinalizeInvoiceParams& params);
// Sets the local paid annotation (`internal_is_paid`), never the invoice's own paid flag.
util::Result<nlohmann::json> mark_paid(Ctx& ctx, const InvoiceRef& ref, bool is_paid);
util::Result<nlohmann::json> copy_invoice(Ctx& ctx, const CopyInvoiceParams& params);
// A bank payment file for received invoices. Over MCP in production: the user's switch, then
// two calls bound to a digest of everything the file depends on.
util::Result<nlohmann::json> generate_payment_file(Ctx& ctx, const GeneratePaymentFileParams& params);
// Stores the token encrypted for the company in the environment of the call; the reply never
// holds it. An agent in production needs the user's switch for agent writes. On the command line a token of "-" is read from standard input, so that it need not
// stand in the process list or the shell history.
util::Result<nlohmann::json> ksef_authorize(Ctx& ctx, const KsefAuthorizeParams& params);

// The copy and payment-file entries, made in invoices_copy_pay.cpp so that neither source
// compiles every command they reach.
const Entry& copy_entry();
const Entry& payment_file_entry();

// finalize, unfinalize, mark paid (agent), mark paid, mark unpaid (command line), copy, payment
// file, KSeF token.
std::array<const Entry*, 8> entries();

}  // namespace fakton::cli::registry::invoices_write
