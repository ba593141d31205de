/*
 * Guards writes in the production environment with a user switch and a single-use confirmation
 * token. finalize_subject and payment_file_subject turn the stored state of a document into one
 * long text and return its SHA-256, and write_gate ties a token to such a digest. A first call
 * without a token goes through issue, which stores the token's digest in the agent_confirmations
 * table and returns a preview. A second call goes through spend, which marks that row used only if
 * kind, invoice and content digest still match. The text must therefore come out identical for
 * unchanged data, which is why row order and number format are fixed throughout.
 */
#include "agent_confirmations/confirmations.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>

#include <algorithm>
#include <vector>

#include "commands/payment_file.hpp"
#include "crypto/aes.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "records/json_node.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::agent_confirmations {

namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::agent_confirmations"); }

// Logs the text and hands it back, so a refusal and its log entry carry the same words. The text
// is passed as an argument to "{}" because braces inside a database error would otherwise be
// parsed as format fields.
std::string logged(std::string text) {
    logger()->error("{}", text);
    return text;
}

constexpr std::string_view kWritesDisabledMessage =
    "Zapis w środowisku produkcyjnym z asystenta AI jest wyłączony. Włącz go w aplikacji Fakton: Ustawienia -> CLI "
    "-> Integracja AI -> \"Pozwól asystentowi AI zatwierdzać dokumenty w produkcji\". Dokument nie został zmieniony.";
// One message covers the possible causes because the UPDATE in spend reports only that no row
// matched, not which condition failed. The 300 is written out here and in kNextStep, so both texts
// have to change together with kTokenLifetimeSeconds.
constexpr std::string_view kConfirmationInvalidMessage =
    "Token potwierdzenia jest nieprawidłowy: wygasł (ważny 300 s), był już użyty, dotyczy innej operacji albo "
    "dokument zmienił się od jego wydania. Wywołaj narzędzie ponownie bez tokenu, pokaż użytkownikowi nowy podgląd i "
    "użyj nowego tokenu. Dokument nie został zmieniony.";
constexpr std::string_view kNextStep =
    "Show the preview to the user and ask for an explicit yes. Only then call the same tool again with the same "
    "arguments plus `confirmation_token`. The token is single-use, expires after 300 seconds and becomes invalid if "
    "the document changes in the meantime.";

// Binding an index without a value stores SQL NULL. A payment file has no invoice, so its tokens
// carry NULL in invoice_id and spend has to look them up with NULL too.
void bind_invoice_id(SQLite::Statement& st, int index, const std::optional<std::int64_t>& invoice_id) {
    if (invoice_id)
        st.bind(index, *invoice_id);
    else
        st.bind(index);
}

std::string describe_invoice_id(const std::optional<std::int64_t>& invoice_id) {
    return invoice_id ? fmt::format("Some({})", *invoice_id) : std::string("None");
}

// Spends a token: one conditional UPDATE, so two calls with the same token cannot both pass.
// Only the token's digest is stored, so the table never holds a live token.
GateDecision spend(const db::Pool& pool, std::string_view token, const ConfirmationSubject& subject) {
    // A database failure ends in a refusal with plain text, not in the coded CONFIRMATION_INVALID,
    // since nothing is known about the token itself in that case.
    auto check_failed = [](std::string_view cause) {
        return GateRefuse{logged(fmt::format("Nie udało się sprawdzić tokenu potwierdzenia: {}", cause))};
    };
    auto conn = pool.acquire();
    if (!conn) return check_failed(conn.error());
    int changed = 0;
    try {
        // invoice_id is compared with IS because "= NULL" is never true in SQL and a payment file
        // token would then never match. When any condition fails no row changes, so a token
        // presented for the wrong operation stays unspent and still works for its own until it
        // expires.
        auto st = (*conn)->prepare(
            "UPDATE agent_confirmations SET used_at = datetime('now') WHERE token = ? AND used_at IS NULL AND "
            "expires_at > datetime('now') AND kind = ? AND invoice_id IS ? AND content_hash = ?");
        st->bind(1, sha256_hex(token));
        st->bind(2, std::string(to_code(subject.kind)));
        bind_invoice_id(*st, 3, subject.invoice_id);
        st->bind(4, subject.content_hash);
        changed = st->exec();
    } catch (const std::exception& e) {
        return check_failed(e.what());
    }
    // exec returns the number of changed rows: 1 means this call set used_at, 0 means the token
    // was unknown, used, expired or bound to something else. The token is spent before the caller
    // starts its write, and nothing here clears used_at if that write fails later.
    if (changed == 1) return GateProceed{};
    logger()->warn("MCP: odrzucony token potwierdzenia dla {} (invoice_id={})", to_code(subject.kind),
                   describe_invoice_id(subject.invoice_id));
    return GateRefuse{coded_error(kConfirmationInvalid, kConfirmationInvalidMessage)};
}

// Stores a new token for the subject and returns the confirmation request. Earlier unexpired
// tokens for the same subject are left alone, so several can be valid at once.
GateDecision issue(const db::Pool& pool, const nlohmann::json& preview, const ConfirmationSubject& subject) {
    auto store_failed = [](std::string_view cause) {
        return GateRefuse{logged(fmt::format("Nie udało się zapisać tokenu potwierdzenia: {}", cause))};
    };
    auto conn = pool.acquire();
    if (!conn) return store_failed(conn.error());
    try {
        (*conn)->prepare("DELETE FROM agent_confirmations WHERE expires_at <= datetime('now')")->exec();
    } catch (const std::exception& e) {
        // A failed cleanup is only logged. spend checks expires_at itself, so leftover rows cannot
        // be spent, and the new token can still be stored.
        logger()->warn("Nie udało się usunąć przeterminowanych tokenów potwierdzenia: {}", e.what());
    }
    // The plain token exists only in this variable and in the reply. The table gets its digest, so
    // spend must hash the presented token the same way to find the row.
    std::string token = util::random_token();
    try {
        auto st = (*conn)->prepare(
            "INSERT INTO agent_confirmations (token, invoice_id, kind, content_hash, expires_at) VALUES (?, ?, ?, ?, "
            "?)");
        st->bind(1, sha256_hex(token));
        bind_invoice_id(*st, 2, subject.invoice_id);
        st->bind(3, std::string(to_code(subject.kind)));
        st->bind(4, subject.content_hash);
        // Written in the same text form as datetime('now'), because spend and the cleanup compare
        // the two as strings.
        st->bind(5, sqlite_now_plus(kTokenLifetimeSeconds));
        st->exec();
    } catch (const std::exception& e) {
        return store_failed(e.what());
    }
    // Reached only after the INSERT succeeded, so the agent never receives a token that has no row
    // behind it.
    return GateReply{nlohmann::json{{"status", "confirmation_required"},
                                    {"environment", "production"},
                                    {"preview", preview},
                                    {"confirmation_token", std::move(token)},
                                    {"expires_in_seconds", kTokenLifetimeSeconds},
                                    {"next_step", kNextStep}}};
}

// Lets the caller choose how NULL appears in a digest text. With "" a NULL and an empty string
// look alike; with a NUL character as the null form they differ.
std::string optional_text(const SQLite::Column& column, std::string_view null_form) {
    return column.isNull() ? std::string(null_form) : column.getString();
}

}  // namespace

// ordered_json keeps "code" ahead of "message", where plain json would sort keys by name. The
// replace handler swaps invalid UTF-8 for the replacement character; with the default handler dump
// would throw while an error is being reported.
std::string coded_error(std::string_view code, std::string_view message) {
    return nlohmann::ordered_json{{"code", code}, {"message", message}}.dump(2, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> writes_refusal(const db::Pool& pool) {
    auto enabled = db::read_mcp_production_writes_enabled(pool);
    // A setting that cannot be read counts as a refusal, never as permission. The caller then gets
    // the database error as plain text instead of coded JSON.
    if (!enabled) return std::move(enabled.error());
    if (*enabled) return std::nullopt;
    return coded_error(kProductionWritesDisabled, kWritesDisabledMessage);
}

// The returned text is stored in the kind column by issue and compared by spend, so changing a
// code invalidates tokens already issued. Whatever is not finalize_invoice maps to payment_file,
// so a new kind needs its own branch here.
std::string_view to_code(ConfirmationKind kind) {
    return kind == ConfirmationKind::finalize_invoice ? "finalize_invoice" : "payment_file";
}

// Outside production it returns before touching the database, and the token and preview are
// ignored. In production the result is a refusal, a reply to show the user, or permission to
// proceed; the caller may write only on GateProceed.
GateDecision write_gate(records::KsefEnvironment env, const db::Pool& pool, const std::optional<std::string>& token,
                        const nlohmann::json& preview, const ConfirmationSubject& subject) {
    if (env != records::KsefEnvironment::production) return GateProceed{};
    // The switch is checked before the token, so turning it off also stops a call that holds a
    // valid token, and that token is not used up.
    if (auto refused = writes_refusal(pool)) return GateRefuse{std::move(*refused)};
    // A token made only of whitespace ends up empty and leads to a new confirmation request, not
    // to a refusal.
    const std::string_view trimmed = token ? util::text_util::trim(*token) : std::string_view();
    if (!trimmed.empty()) return spend(pool, trimmed, subject);
    return issue(pool, preview, subject);
}

// finalize_subject returns a preview for an invoice in any state, so this test is separate from
// loading. All three fields must match: a draft with another direction, for instance, gives false.
bool FinalizePreview::is_finalizable_draft() const {
    return document_kind == "invoice" && ksef_status == "draft" && direction == "issued";
}

// A missing contractor name or NIP is written as JSON null, so the key is present either way and
// the reader can tell "no value" from an empty text.
nlohmann::json FinalizePreview::to_json() const {
    return nlohmann::json{{"invoice_id", invoice_id},
                          {"invoice_number", invoice_number},
                          {"contractor_name", contractor_name ? nlohmann::json(*contractor_name) : nlohmann::json()},
                          {"contractor_nip", contractor_nip ? nlohmann::json(*contractor_nip) : nlohmann::json()},
                          {"gross_total", gross_total},
                          {"currency_code", currency_code},
                          {"ksef_status", ksef_status},
                          {"direction", direction},
                          {"document_kind", document_kind}};
}

// Extends the caller's text in place. On failure the text may already hold some of the rows, so
// both callers drop it and return the error. NULL and empty text look the same in these lines.
util::Result<void> append_invoice_accounts(db::Connection& conn, std::string& text, std::int64_t invoice_id) {
    try {
        auto st = conn.prepare(
            "SELECT display_order, account_number, iban, currency_code FROM invoice_bank_accounts WHERE invoice_id = ? "
            "ORDER BY display_order");
        st->bind(1, invoice_id);
        while (st->executeStep())
            text +=
                fmt::format("  account {}|{}|{}|{}\n", st->getColumn(0).getInt64(), optional_text(st->getColumn(1), ""),
                            optional_text(st->getColumn(2), ""), optional_text(st->getColumn(3), ""));
    } catch (const std::exception& e) {
        return std::unexpected(logged(
            fmt::format("Nie udało się odczytać rachunków faktury {} do potwierdzenia: {}", invoice_id, e.what())));
    }
    return {};
}

namespace {

// The invoice's own row and the rows of each table that goes into its document, keyed by the
// column that names the invoice. Fixed names: nothing here comes from input.
struct ContentTable {
    // Starts each row's line, so rows with equal columns from different tables still produce
    // different text.
    std::string_view label;
    // Must contain exactly one parameter, the invoice id, because append_whole_content binds index
    // 1 for each entry.
    std::string_view sql;
};
// The order of the entries and the ORDER BY clauses are part of the digest. Without a fixed row
// order SQLite may return the same rows in another sequence, and an unchanged invoice would look
// changed. SELECT * brings in columns added to these tables later without an edit here.
constexpr ContentTable kContentTables[] = {
    {"row", "SELECT * FROM invoices WHERE id = ?"},
    {"item", "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY id"},
    {"vat", "SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY id"},
    {"bank", "SELECT * FROM invoice_bank_accounts WHERE invoice_id = ? ORDER BY id"},
    {"charge", "SELECT * FROM invoice_payment_adjustments WHERE invoice_id = ? ORDER BY id"},
    {"subject", "SELECT * FROM invoice_additional_subjects WHERE invoice_id = ? ORDER BY id"},
    {"advance", "SELECT * FROM invoice_advance_links WHERE settlement_invoice_id = ? ORDER BY id"},
    {"original", "SELECT * FROM invoice_correction_links WHERE correction_invoice_id = ? ORDER BY id"},
};

// One line per row: the label, then each column as name, its storage class and its value, so
// that 1, 1.0, '1' and NULL all differ.
util::Result<void> append_whole_content(db::Connection& conn, std::string& text, std::int64_t invoice_id) {
    for (const ContentTable& table : kContentTables) {
        try {
            auto st = conn.prepare(std::string(table.sql));
            st->bind(1, invoice_id);
            while (st->executeStep()) {
                text += table.label;
                for (int i = 0; i < st->getColumnCount(); ++i) {
                    const SQLite::Column column = st->getColumn(i);
                    // Examples of the result: integer 1 gives "|id:1:1:1", real 1.0 gives
                    // "|id:2:1.0", text '1' gives "|id:3:1:1" and NULL gives "|id:5:".
                    text += fmt::format("|{}:{}:", column.getName(), column.getType());
                    if (column.isFloat())
                        text += subject_number(column.getDouble());
                    else if (!column.isNull())
                        text += fmt::format("{}:{}", column.getBytes(), column.getString());
                }
                text += '\n';
            }
        } catch (const std::exception& e) {
            return std::unexpected(
                logged(fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", invoice_id, e.what())));
        }
    }
    return {};
}

}  // namespace

// Reads the invoice header, lines, bank accounts and adjustments into one text, appends the full
// dump of the related tables, and hashes the result. An unreadable part makes the whole call fail,
// since a digest over partial data would bind a token to the wrong content.
util::Result<std::optional<FinalizeSubject>> finalize_subject(const db::Pool& pool, std::int64_t company_id,
                                                              std::int64_t invoice_id) {
    auto unreadable = [&](std::string_view cause) {
        return std::unexpected(
            logged(fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", invoice_id, cause)));
    };
    auto conn = pool.acquire();
    if (!conn) return unreadable(conn.error());

    std::string text;
    FinalizeSubject subject;
    // A reference into subject, so the assignment below fills the object that is returned.
    FinalizePreview& preview = subject.preview;
    try {
        auto st = (*conn)->prepare(
            "SELECT invoice_number, issue_date, sale_date, due_date, contractor_name, contractor_nip, "
            "contractor_tax_id_value, currency_code, ksef_status, direction, document_kind, invoice_type, "
            "payment_method, updated_at, net_total, vat_total, gross_total FROM invoices WHERE id = ? AND company_id = "
            "?");
        // This is the only query here that checks the company. The later ones select by invoice id
        // alone and rely on this row having been found first.
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // No row is a normal outcome: the Result holds an empty optional, which callers must tell
        // apart from an error.
        if (!st->executeStep()) return std::nullopt;
        // Names are paired with the SELECT columns by position, 0 to 13. Adding a column means
        // changing the query, this list, the loop bound, the offset 14 of the totals and the
        // indexes used for the preview.
        static constexpr const char* kTextColumns[] = {
            "invoice_number",          "issue_date",    "sale_date",   "due_date",  "contractor_name", "contractor_nip",
            "contractor_tax_id_value", "currency_code", "ksef_status", "direction", "document_kind",   "invoice_type",
            "payment_method",          "updated_at"};
        // A NULL is written as one NUL character, so it never reads like an empty text.
        for (int i = 0; i < 14; ++i)
            text += fmt::format("{}={}\n", kTextColumns[i], optional_text(st->getColumn(i), std::string_view("\0", 1)));
        static constexpr const char* kTotals[] = {"net_total", "vat_total", "gross_total"};
        for (int i = 0; i < 3; ++i)
            text += fmt::format("{}={}\n", kTotals[i], subject_number(st->getColumn(14 + i).getDouble()));

        auto optional_column = [&](int i) {
            return st->getColumn(i).isNull() ? std::nullopt : std::optional(st->getColumn(i).getString());
        };
        // Filled from the same fetched row as the digest text, so the values shown to the user are
        // the ones that were hashed.
        preview = FinalizePreview{.invoice_id = invoice_id,
                                  .invoice_number = st->getColumn(0).getString(),
                                  .contractor_name = optional_column(4),
                                  .contractor_nip = optional_column(5),
                                  .gross_total = st->getColumn(16).getDouble(),
                                  .currency_code = st->getColumn(7).getString(),
                                  .ksef_status = st->getColumn(8).getString(),
                                  .direction = st->getColumn(9).getString(),
                                  .document_kind = st->getColumn(10).getString()};
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }

    try {
        // Corrections can hold two rows with the same line_number, told apart by
        // is_before_correction; id settles any remaining tie so the sequence is fixed.
        auto st = (*conn)->prepare(
            "SELECT line_number, is_before_correction, name, quantity, unit_net_price, net_amount, vat_rate, "
            "vat_amount, gross_amount FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, "
            "is_before_correction, id");
        st->bind(1, invoice_id);
        while (st->executeStep())
            text +=
                fmt::format("line {}|{}|{}|{}|{}|{}|{}|{}|{}\n", st->getColumn(0).getInt64(),
                            st->getColumn(1).getInt64(), optional_text(st->getColumn(2), ""),
                            subject_number(st->getColumn(3).getDouble()), subject_number(st->getColumn(4).getDouble()),
                            subject_number(st->getColumn(5).getDouble()), optional_text(st->getColumn(6), ""),
                            subject_number(st->getColumn(7).getDouble()), subject_number(st->getColumn(8).getDouble()));
    } catch (const std::exception& e) {
        return std::unexpected(
            logged(fmt::format("Nie udało się odczytać pozycji faktury {}: {}", invoice_id, e.what())));
    }

    if (auto ok = append_invoice_accounts(**conn, text, invoice_id); !ok) return std::unexpected(std::move(ok.error()));

    auto adjustments = db::payment_adjustments::load(**conn, invoice_id);
    if (!adjustments) return std::unexpected(std::move(adjustments.error()));
    // Amounts go through subject_number like the other decimals, and kind and origin are written
    // as their codes.
    for (const auto& a : *adjustments)
        text += fmt::format("adjustment {}|{}|{}|{}\n", records::to_code(a.kind), subject_number(a.amount), a.reason,
                            records::to_code(a.origin));

    // Every stored value of the invoice and of what hangs on it: a change that leaves the
    // columns above alone and falls in the second of `updated_at` still changes the digest.
    if (auto ok = append_whole_content(**conn, text, invoice_id); !ok) return std::unexpected(std::move(ok.error()));

    // Computed last, when all parts have been appended. Any difference in the text, even one
    // character, gives another digest, and spend then rejects the token.
    subject.content_hash = sha256_hex(text);
    return subject;
}

// Builds the text from the request, the build result, the company's accounts and the invoices'
// payment data, then hashes it. transfers and skipped come from the caller, so the preview call
// and the confirming call must both derive them the same way.
util::Result<std::string> payment_file_subject(const db::Pool& pool, std::int64_t company_id, std::string_view format,
                                               std::span<const std::int64_t> invoice_ids, std::int64_t transfers,
                                               std::span<const commands::payment_file::SkippedInvoice> skipped) {
    // Works on a sorted copy without duplicates: {7, 3, 7} and {3, 7} both become {3, 7} and give
    // the same invoice lines. std::unique removes only neighbouring duplicates, so the sort has to
    // come first.
    std::vector<std::int64_t> ids(invoice_ids.begin(), invoice_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::string text = fmt::format("format={}\ncompany_id={}\ntransfers={}\n", format, company_id, transfers);
    // Skipped invoices are written in the order given, unlike the ids, so a different order of the
    // same entries changes the digest.
    for (const auto& s : skipped) text += fmt::format("skipped {}|{}|{}\n", s.invoice_id, s.invoice_number, s.reason);

    auto accounts_failed = [&](std::string_view cause) {
        return std::unexpected(logged(
            fmt::format("Nie udało się odczytać rachunków firmy {} do potwierdzenia: {}", company_id, cause)));
    };
    auto conn = pool.acquire();
    if (!conn) return accounts_failed(conn.error());
    try {
        // Takes in all accounts of the company, inactive ones included, with both flags. Changing
        // any of them between preview and write makes the token invalid.
        auto st = (*conn)->prepare(
            "SELECT id, account_number, iban, currency_code, is_default, is_active FROM bank_accounts WHERE "
            "company_id = ? ORDER BY id");
        st->bind(1, company_id);
        while (st->executeStep())
            text += fmt::format("payer {}|{}|{}|{}|{}|{}\n", st->getColumn(0).getInt64(),
                                optional_text(st->getColumn(1), ""), optional_text(st->getColumn(2), ""),
                                optional_text(st->getColumn(3), ""), st->getColumn(4).getInt64(),
                                st->getColumn(5).getInt64());
    } catch (const std::exception& e) {
        return accounts_failed(e.what());
    }

    for (const std::int64_t id : ids) {
        try {
            auto st = (*conn)->prepare(
                "SELECT invoice_number, gross_total, amount_due, vat_total, currency_code, due_date, contractor_name, "
                "contractor_nip, is_paid, internal_is_paid, is_split_payment, updated_at FROM invoices WHERE id = ? "
                "AND company_id = ?");
            st->bind(1, id);
            st->bind(2, company_id);
            // An id with no invoice in this company is recorded as "missing" and does not end the
            // call. If such an invoice appears before the second call, its data line replaces this
            // one and the digest changes.
            if (!st->executeStep()) {
                text += fmt::format("invoice {}: missing\n", id);
                continue;
            }
            const SQLite::Column internal_paid = st->getColumn(9);
            // The paid flag must be stored as an integer. getInt64 would quietly turn NULL or
            // non-numeric text into 0, so such a value is reported as an error instead.
            if (!internal_paid.isInteger())
                return std::unexpected(logged(fmt::format("Nie udało się odczytać flagi zapłaty faktury {}: {}", id,
                                                          internal_paid.isNull() ? "NULL" : internal_paid.getString())));
            // Keeps an absent amount apart from zero: NULL becomes "None", while 0 becomes
            // "Some(0.0)".
            const SQLite::Column due = st->getColumn(2);
            text += fmt::format("invoice {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", id, optional_text(st->getColumn(0), ""),
                                subject_number(st->getColumn(1).getDouble()),
                                due.isNull() ? std::string("None") : "Some(" + subject_number(due.getDouble()) + ")",
                                subject_number(st->getColumn(3).getDouble()), optional_text(st->getColumn(4), ""),
                                optional_text(st->getColumn(5), ""), optional_text(st->getColumn(6), ""),
                                optional_text(st->getColumn(7), ""), st->getColumn(8).getInt64(),
                                internal_paid.getInt64(), st->getColumn(10).getInt64(),
                                optional_text(st->getColumn(11), ""));
        } catch (const std::exception& e) {
            return std::unexpected(
                logged(fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", id, e.what())));
        }
        // Runs after the invoice's own line, so its account lines follow the invoice they belong
        // to. A missing invoice skips this through the continue above.
        if (auto ok = append_invoice_accounts(**conn, text, id); !ok) return std::unexpected(std::move(ok.error()));
    }
    return sha256_hex(text);
}

// Used for both tokens and content texts, so a change of algorithm here affects the stored token
// column and content_hash alike.
std::string sha256_hex(std::string_view text) { return crypto::sha256_hex(text); }

// The fields have fixed width and run from year to second, so comparing two results as text also
// compares them in time. For example, 23:58:00 plus 300 seconds gives 00:03:00 on the next date.
std::string sqlite_now_plus(std::int64_t seconds) {
    const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + seconds;
    std::tm utc{};
    // UTC is required because datetime('now') is UTC; local time would shift the expiry by the
    // zone offset.
    gmtime_r(&at, &utc);
    char out[32];
    const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &utc);
    return std::string(out, n);
}

// Produces one fixed spelling per value, since a different spelling of the same amount would
// change the digest. Zero, non-finite values and magnitudes from 1e-4 up to but not including 1e16
// use the plain form.
std::string subject_number(double value) {
    const double magnitude = std::fabs(value);
    if (value == 0 || !std::isfinite(value) || (magnitude >= 1e-4 && magnitude < 1e16))
        return records::format_float_plain(value);
    // Shortest digits in exponent form, without the "+" and the leading zeros of the exponent.
    char buffer[64];
    // Without a precision argument to_chars writes the shortest digits that read back as the same
    // double. That takes at most 24 characters, so the buffer of 64 always suffices.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = sci.find('e');
    std::string_view exponent = sci.substr(e + 1);
    const bool negative = exponent.front() == '-';
    // The sign is removed before the zeros, and the last digit is always kept. 1e16 arrives as
    // "1e+16" and leaves as "1e16"; 0.00000015 arrives as "1.5e-07" and leaves as "1.5e-7".
    if (exponent.front() == '+' || negative) exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    return std::string(sci.substr(0, e)) + "e" + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace fakton::agent_confirmations
