#pragma once

// agent_confirmations/ guards the writes an AI agent makes in the production environment: the
// switch the user sets in the desktop program, and the two-call confirmation (a preview with a
// single-use token bound to a digest of the document, then the write with that token).
// The token proves only that a preview was issued: an agent can present the token it was just
// given without asking anyone. The user's consent is the switch, set in the desktop program;
// the two calls give the agent the moment to ask and bind the write to what the preview showed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
class Connection;
}  // namespace fakton::db
namespace fakton::commands::payment_file {
struct SkippedInvoice;
}

namespace fakton::agent_confirmations {

inline constexpr std::string_view kProductionWritesDisabled = "PRODUCTION_WRITES_DISABLED";
inline constexpr std::string_view kConfirmationInvalid = "CONFIRMATION_INVALID";
inline constexpr int kTokenLifetimeSeconds = 300;

// {"code", "message"} as indented JSON, non-ASCII unescaped: the error text agents read.
std::string coded_error(std::string_view code, std::string_view message);

// Nothing when the user allowed agent writes in production, else the coded refusal (or the
// text of a database error). Callers ask it only for production.
std::optional<std::string> writes_refusal(const db::Pool& pool);

enum class ConfirmationKind : std::uint8_t { finalize_invoice, payment_file };
std::string_view to_code(ConfirmationKind kind);

// What a token is bound to: the operation, its invoice (none for a payment file) and the
// digest of the document's content.
struct ConfirmationSubject {
    ConfirmationKind kind = ConfirmationKind::finalize_invoice;
    std::optional<std::int64_t> invoice_id;
    std::string content_hash;
};

struct GateProceed {};
// The confirmation request to return as the tool's result; nothing was written.
struct GateReply {
    nlohmann::json value;
};
struct GateRefuse {
    std::string text;
};
using GateDecision = std::variant<GateProceed, GateReply, GateRefuse>;

// Outside production: proceed. In production: the switch, then either spend the token (trimmed;
// blank counts as none) or issue a new one with the confirmation request.
GateDecision write_gate(records::KsefEnvironment env, const db::Pool& pool, const std::optional<std::string>& token,
                        const nlohmann::json& preview, const ConfirmationSubject& subject);

// What the user is shown before an invoice is finalized.
struct FinalizePreview {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::optional<std::string> contractor_name;
    std::optional<std::string> contractor_nip;
    double gross_total = 0;
    std::string currency_code;
    std::string ksef_status;
    std::string direction;
    std::string document_kind;

    // An issued invoice in draft: the only kind a finalization can move.
    [[nodiscard]] bool is_finalizable_draft() const;
    [[nodiscard]] nlohmann::json to_json() const;
};

struct FinalizeSubject {
    FinalizePreview preview;
    std::string content_hash;
};

// The preview and the digest of everything a finalization sends (header, lines, accounts,
// payment adjustments); nothing when the company has no such invoice.
util::Result<std::optional<FinalizeSubject>> finalize_subject(const db::Pool& pool, std::int64_t company_id,
                                                              std::int64_t invoice_id);

// The digest of everything a payment file depends on: the request (format name, company, each
// requested invoice once, in ascending order), what the build made of it (transfers, skipped
// invoices), the company's bank accounts and each invoice's payment data with its accounts.
util::Result<std::string> payment_file_subject(const db::Pool& pool, std::int64_t company_id, std::string_view format,
                                               std::span<const std::int64_t> invoice_ids, std::int64_t transfers,
                                               std::span<const commands::payment_file::SkippedInvoice> skipped);

// Appends one "  account …" line per bank account of the invoice, in display order.
util::Result<void> append_invoice_accounts(db::Connection& conn, std::string& text, std::int64_t invoice_id);

// The SHA-256 of the text's UTF-8 bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view text);

// Now (UTC) plus `seconds` as "%Y-%m-%d %H:%M:%S", the form of SQLite's datetime('now').
std::string sqlite_now_plus(std::int64_t seconds);

// A double in a subject text: the shortest decimal that reads back the same, with a fractional
// part (100.0); exponent form from 1e16 up and below 1e-4 (1e16, 1e-5).
std::string subject_number(double value);

}  // namespace fakton::agent_confirmations
