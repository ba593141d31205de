/*
 * Keeps the charges and deductions that turn an invoice's gross total into the amount to pay,
 * together with the `amount_due` column derived from them. Incoming lists go through
 * `prepare_input`, which discards non-manual entries and checks the rest; `recompute_conn` does
 * not repeat those checks. It rebuilds the list from the stored line deposits and the manual
 * entries, then writes rows and total under one savepoint, so the invoice's gross total and lines
 * must be stored before it runs. Failures come back as text in the result, not as exceptions.
 */
#include "db/payment_adjustments.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "db/models/line_deposits.hpp"
#include "db/pool.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::db::payment_adjustments {

namespace {

using db::models::PaymentAdjustment;
using records::PaymentAdjustmentKind;
using records::PaymentAdjustmentOrigin;

constexpr std::string_view kLogTarget = "app_lib::payment_adjustments";
// SAVEPOINT, ROLLBACK TO and RELEASE must all use this one name, or they would not find the
// savepoint.
constexpr std::string_view kSavepoint = "payment_adjustments";

// Independent of the locale, and well defined for negative `char` values, so the bytes of a UTF-8
// letter are not taken for spaces.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Hands the message back after logging it, so a failure is logged and returned in one expression.
std::string logged(std::string message) {
    util::log::get(kLogTarget)->error("{}", message);
    return message;
}

// `step` is an infinitive phrase that completes "Nie udało się …", such as "odczytać kwoty
// brutto". The sentence is logged here already, so callers return it without logging it again.
std::string step_error(std::string_view step, std::int64_t invoice_id, std::string_view cause) {
    return logged(fmt::format("Nie udało się {} (rozliczenie faktury {}): {}", step, invoice_id, cause));
}

// A failure here is logged and swallowed, so the caller still returns the error that caused the
// rollback.
void rollback_savepoint(db::Connection& conn) {
    try {
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE
        // takes it off.
        conn.db().exec(fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint));
    } catch (const std::exception& e) {
        util::log::get(kLogTarget)->error("Wycofanie punktu zapisu rozliczenia nie powiodło się: {}", e.what());
    }
}

// At most two decimals: a hundredfold within a millionth of a whole number.
bool whole_hundredths(double amount) {
    // The tolerance absorbs binary rounding: 0.29 * 100.0 comes out slightly below 29 and passes,
    // while 1.005 gives about 100.5, half a unit from a whole number, and is refused.
    const double hundredfold = amount * 100.0;
    return std::fabs(hundredfold - std::round(hundredfold)) <= 0.000001;
}

std::string limit_sentence(std::string_view kinds) {
    return "Faktura może mieć najwyżej " + std::to_string(kMaxAdjustmentsPerKind) + " " + std::string(kinds) +
           " (limit FA(3)).";
}

// Reports the first broken rule of one entry; `position` counts from 1, as the user sees the list.
util::Result<void> check_entry(const PaymentAdjustment& adjustment, std::size_t position) {
    const std::string prefix = "Pozycja rozliczenia " + std::to_string(position) + ": ";
    const double amount = adjustment.amount;
    const std::string shown = format_amount_plain(amount);
    // The finiteness test comes first because NaN compares false with everything and would slip
    // past `amount <= 0.0`.
    if (!std::isfinite(amount) || amount <= 0.0)
        return std::unexpected(prefix + "kwota musi być większa od zera (jest " + shown + ").");
    if (!whole_hundredths(amount))
        return std::unexpected(prefix + "kwota może mieć najwyżej dwa miejsca po przecinku (jest " + shown + ").");
    // The checks below see the trimmed text, which is also what `replace` stores, so blanks or a
    // line break at the ends neither count towards the length nor break the one-line rule.
    const std::string_view reason = util::text_util::trim(adjustment.reason);
    if (reason.empty()) return std::unexpected(prefix + "podaj powód.");
    if (util::text_util::char_count(reason) > kMaxReasonChars)
        return std::unexpected(prefix + "powód może mieć najwyżej " + std::to_string(kMaxReasonChars) + " znaków.");
    if (reason.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(prefix + "powód musi mieścić się w jednej linii.");
    return {};
}

std::size_t count_kind(std::span<const PaymentAdjustment> adjustments, records::PaymentAdjustmentKind kind) {
    std::size_t count = 0;
    for (const auto& adjustment : adjustments)
        if (adjustment.kind == kind) ++count;
    return count;
}

}  // namespace

std::string format_amount_plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];  // the longest fixed form of a double is about 330 characters
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) return std::to_string(value);
    return std::string(buffer, end);
}

// An absent deposit passes. `label` opens the sentence, so the caller decides how the line is
// named to the user.
util::Result<void> validate_deposit_per_unit(std::string_view label, std::optional<double> deposit_per_unit) {
    if (!deposit_per_unit) return {};
    const double value = *deposit_per_unit;
    if (!std::isfinite(value) || value <= 0.0)
        return std::unexpected(std::string(label) + ": kaucja za sztukę musi być większa od zera (jest " +
                               format_amount_plain(value) + ").");
    if (!whole_hundredths(value))
        return std::unexpected(std::string(label) +
                               ": kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest " +
                               format_amount_plain(value) + ").");
    return {};
}

// Collapses each run of whitespace to one space and drops it at both ends: "  zwrot \n kosztów "
// becomes "zwrot kosztów". Blank text gives an empty string.
std::string single_line_reason(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // Reached when only trailing whitespace was left: no word began, so there is nothing to
        // append.
        if (i == start) break;
        if (!out.empty()) out += ' ';
        out.append(text.substr(start, i - start));
    }
    return out;
}

// Deletes the invoice's rows and inserts the given list. It opens no transaction of its own, so a
// failed insert leaves the deletion in place unless the caller rolls back, as `recompute_conn`
// does.
util::Result<void> replace(db::Connection& conn, std::int64_t invoice_id,
                           std::span<const PaymentAdjustment> adjustments) {
    try {
        auto st = conn.prepare("DELETE FROM invoice_payment_adjustments WHERE invoice_id = ?");
        st->bind(1, invoice_id);
        st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(
            logged(fmt::format("Nie udało się usunąć pozycji rozliczenia faktury {}: {}", invoice_id, e.what())));
    }
    // Each kind is numbered from 0 on its own: charge, deduction, charge get the orders 0, 0, 1.
    // `load` sorts by kind first, so equal numbers in different kinds do not collide.
    std::int64_t charges = 0;
    std::int64_t deductions = 0;
    try {
        auto st = conn.prepare(
            "INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        for (const PaymentAdjustment& adjustment : adjustments) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so this must come before the binds of each round.
            st->reset();
            st->clearBindings();
            std::int64_t& order = adjustment.kind == records::PaymentAdjustmentKind::charge ? charges : deductions;
            st->bind(1, invoice_id);
            db::bind_enum(*st, 2, adjustment.kind);
            // Rounded through whole grosze, the same conversion `amount_due` sums with, so the
            // stored rows and the stored total agree.
            st->bind(3, static_cast<double>(util::to_grosze(adjustment.amount)) / 100.0);
            st->bind(4, std::string(util::text_util::trim(adjustment.reason)));
            db::bind_enum(*st, 5, adjustment.origin);
            st->bind(6, order++);
            st->exec();
        }
    } catch (const std::exception& e) {
        return std::unexpected(
            logged(fmt::format("Nie udało się zapisać pozycji rozliczenia faktury {}: {}", invoice_id, e.what())));
    }
    return {};
}

// Writes the rows first and then the total, which the caller must have computed from the same
// list. Both statements rely on the caller's savepoint to succeed or fail together.
util::Result<void> store_parsed(db::Connection& conn, std::int64_t invoice_id,
                                std::span<const PaymentAdjustment> adjustments, std::optional<double> amount_due) {
    if (auto ok = replace(conn, invoice_id, adjustments); !ok) return ok;
    try {
        auto st = conn.prepare("UPDATE invoices SET amount_due = ? WHERE id = ?");
        if (amount_due)
            st->bind(1, *amount_due);
        else
            st->bind(1);
        st->bind(2, invoice_id);
        st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(
            logged(fmt::format("Nie udało się zapisać kwoty do zapłaty faktury {}: {}", invoice_id, e.what())));
    }
    return {};
}

// Three outcomes: an error when the invoice or its type cannot be read, an empty optional when no
// charge applies, otherwise the automatic charge. Errors are not logged here; `recompute_conn`
// wraps and logs them.
util::Result<std::optional<PaymentAdjustment>> stored_line_deposits_charge(db::Connection& conn,
                                                                           std::int64_t invoice_id) {
    try {
        auto type_st = conn.prepare("SELECT invoice_type FROM invoices WHERE id = ?");
        type_st->bind(1, invoice_id);
        if (!type_st->executeStep()) return std::unexpected(fmt::format("brak faktury id={}", invoice_id));
        auto type = db::read_enum_column<records::InvoiceType>(type_st->getColumn(0));
        if (!type) return std::unexpected(std::move(type.error()));
        // Correcting invoices get no automatic deposit charge, whatever deposits their lines
        // carry.
        if (*type == records::InvoiceType::VAT_CORRECTING || *type == records::InvoiceType::ADVANCE_CORRECTING ||
            *type == records::InvoiceType::SETTLEMENT_CORRECTING)
            return std::optional<PaymentAdjustment>{};
        // Lines showing the state before a correction are left out, so their deposits do not enter
        // the charge.
        auto st = conn.prepare(
            "SELECT deposit_per_unit, quantity FROM invoice_line_items WHERE invoice_id = ? "
            "AND is_before_correction = 0 AND deposit_per_unit IS NOT NULL");
        st->bind(1, invoice_id);
        std::vector<db::models::LineDeposit> lines;
        while (st->executeStep()) lines.push_back({st->getColumn(0).getDouble(), st->getColumn(1).getDouble()});
        return line_deposits_charge(lines);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A savepoint, unlike BEGIN, also works inside a transaction the caller already holds. Every
// failure after it is opened leaves through `fail`, which undoes this function's writes and leaves
// the caller's earlier ones alone.
util::Result<void> recompute_conn(db::Connection& conn, std::int64_t invoice_id,
                                  std::span<const PaymentAdjustment> adjustments) {
    try {
        conn.db().exec(fmt::format("SAVEPOINT {}", kSavepoint));
    } catch (const std::exception& e) {
        // Nothing was opened, so this returns directly; `fail` would roll back to a savepoint that
        // does not exist.
        return std::unexpected(step_error("rozpocząć transakcji", invoice_id, e.what()));
    }
    auto fail = [&](std::string message) -> util::Result<void> {
        rollback_savepoint(conn);
        return std::unexpected(std::move(message));
    };

    double gross_total = 0.0;
    try {
        auto st = conn.prepare("SELECT gross_total FROM invoices WHERE id = ?");
        st->bind(1, invoice_id);
        if (!st->executeStep())
            return fail(step_error("odczytać kwoty brutto", invoice_id, fmt::format("brak faktury id={}", invoice_id)));
        gross_total = st->getColumn(0).getDouble();
    } catch (const std::exception& e) {
        return fail(step_error("odczytać kwoty brutto", invoice_id, e.what()));
    }

    auto charge = stored_line_deposits_charge(conn, invoice_id);
    if (!charge) return fail(step_error("odczytać kaucji wierszy", invoice_id, charge.error()));

    std::vector<PaymentAdjustment> list;
    // The deposit charge goes first and so takes display order 0 among the charges.
    if (auto& deposits = *charge) list.push_back(std::move(*deposits));
    // Entries of any other origin are dropped, since the automatic charge has just been derived
    // afresh. A list obtained from `load` can thus be passed back in without counting the deposits
    // twice.
    for (const PaymentAdjustment& adjustment : adjustments)
        if (adjustment.origin == records::PaymentAdjustmentOrigin::manual) list.push_back(adjustment);
    const std::optional<double> due = amount_due(list, gross_total);

    // `store_parsed` has already logged its error, so the message goes on as it is, without
    // `step_error`.
    if (auto ok = store_parsed(conn, invoice_id, list, due); !ok) return fail(std::move(ok.error()));

    try {
        // With no outer transaction this RELEASE is the commit, so it can still fail after all the
        // statements have succeeded.
        conn.db().exec(fmt::format("RELEASE {}", kSavepoint));
    } catch (const std::exception& e) {
        return fail(step_error("zatwierdzić zapisu", invoice_id, e.what()));
    }
    return {};
}

// Single entries are checked before the limits, so a list that breaks both rules reports the
// faulty entry. The limit holds for each kind separately.
util::Result<void> validate(std::span<const PaymentAdjustment> adjustments) {
    for (std::size_t i = 0; i < adjustments.size(); ++i) {
        if (auto ok = check_entry(adjustments[i], i + 1); !ok) return ok;
    }
    if (count_kind(adjustments, records::PaymentAdjustmentKind::charge) > kMaxAdjustmentsPerKind)
        return std::unexpected(limit_sentence("obciążeń"));
    if (count_kind(adjustments, records::PaymentAdjustmentKind::deduction) > kMaxAdjustmentsPerKind)
        return std::unexpected(limit_sentence("odliczeń"));
    return {};
}

// `automatic_charge_reason` is set when the invoice will also carry an automatic charge; its text
// appears in the error.
util::Result<std::vector<PaymentAdjustment>> prepare_input(std::vector<PaymentAdjustment> adjustments,
                                                           std::optional<std::string_view> automatic_charge_reason) {
    const auto before = adjustments.size();
    // Removed before the checks, so a discarded entry can neither fail validation nor use up a
    // place in the limit.
    std::erase_if(adjustments,
                  [](const PaymentAdjustment& a) { return a.origin != records::PaymentAdjustmentOrigin::manual; });
    if (const auto dropped = before - adjustments.size(); dropped > 0)
        util::log::get(kLogTarget)->warn("Pominięto {} pozycji rozliczenia spoza `manual` z payloadu", dropped);
    if (auto ok = validate(adjustments); !ok) return std::unexpected(std::move(ok.error()));
    // The automatic charge needs one place, hence `>=`: the manual charges may then fill at most
    // `kMaxAdjustmentsPerKind` minus one.
    if (automatic_charge_reason &&
        count_kind(adjustments, records::PaymentAdjustmentKind::charge) >= kMaxAdjustmentsPerKind)
        return std::unexpected("Faktura może mieć najwyżej " + std::to_string(kMaxAdjustmentsPerKind) +
                               " obciążeń (limit FA(3)), łącznie z automatyczną pozycją \"" +
                               std::string(*automatic_charge_reason) + "\".");
    return adjustments;
}

std::optional<PaymentAdjustment> line_deposits_charge(std::span<const db::models::LineDeposit> lines) {
    return db::models::line_deposits_charge_of(lines);
}

std::optional<double> amount_due(std::span<const PaymentAdjustment> adjustments, double gross_total) {
    // No adjustments means no separate amount, which is stored as NULL, not as a copy of the gross
    // total.
    if (adjustments.empty()) return std::nullopt;
    // Summed in whole grosze to avoid binary drift: gross 100.00 with a charge of 5.00 and a
    // deduction of 30.00 gives 10000 + 500 - 3000 = 7500, returned as 75.0. The result is not held
    // at zero, so larger deductions make it negative.
    std::int64_t total = util::to_grosze(gross_total);
    for (const auto& adjustment : adjustments) {
        const std::int64_t amount = util::to_grosze(adjustment.amount);
        // Negating the smallest value would overflow; saturate it to the largest instead.
        const std::int64_t signed_amount = adjustment.kind == records::PaymentAdjustmentKind::charge ? amount
                                           : amount == std::numeric_limits<std::int64_t>::min()
                                               ? std::numeric_limits<std::int64_t>::max()
                                               : -amount;
        total = util::add_saturating(total, signed_amount);
    }
    return static_cast<double>(total) / 100.0;
}

// Charges come before deductions, each in stored order. One row that does not convert fails the
// whole load with that row's error.
util::Result<std::vector<PaymentAdjustment>> load(db::Connection& conn, std::int64_t invoice_id) {
    try {
        auto st = conn.prepare(
            "SELECT kind, amount, reason, origin FROM invoice_payment_adjustments WHERE invoice_id = ? "
            "ORDER BY CASE kind WHEN 'charge' THEN 0 ELSE 1 END, display_order");
        st->bind(1, invoice_id);
        std::vector<PaymentAdjustment> out;
        while (st->executeStep()) {
            auto adjustment = db::models::row_to_payment_adjustment(*st);
            if (!adjustment) return std::unexpected(std::move(adjustment.error()));
            out.push_back(std::move(*adjustment));
        }
        return out;
    } catch (const std::exception& e) {
        auto message = fmt::format("Nie udało się pobrać pozycji rozliczenia faktury id={}: {}", invoice_id, e.what());
        util::log::get(kLogTarget)->error("{}", message);
        return std::unexpected(std::move(message));
    }
}

namespace {

// Lower case for ASCII, Latin-1 and the Polish letters of Latin Extended-A, which is what a
// reason typed in this system holds; other characters stay as they are.
std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = util::text_util::decode_at(text, i, c);
        // A byte that does not decode is copied unchanged and skipped singly, so malformed text
        // cannot stall the loop.
        if (length == 0) {
            out += text[i++];
            continue;
        }
        i += length;
        // NOLINTBEGIN(bugprone-branch-clone): one line a range of letters
        if (c >= U'A' && c <= U'Z') c += 0x20;
        else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
        else if (c == 0x104 || c == 0x106 || c == 0x118 || c == 0x15A) c += 1;
        else if (c == 0x141 || c == 0x143 || c == 0x179 || c == 0x17B) c += 1;
        // NOLINTEND(bugprone-branch-clone)
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two-byte UTF-8: "Ł" (U+0141) has become U+0142, written as 0xC5 0x82. Code points
            // from 0x800 up are never changed above, so their original bytes are copied.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out.append(text.substr(i - length, length));
        }
    }
    return out;
}

}  // namespace

// The flag tells the source: true for a stored `amount_due`, false for the gross total used when
// that is NULL. A column absent from the query makes SQLiteCpp throw, which comes back as an
// error.
util::Result<AmountToPay> amount_to_pay_from_row(SQLite::Statement& row) {
    try {
        const auto due = row.getColumn("amount_due");
        if (!due.isNull()) return AmountToPay{due.getDouble(), true};
        const auto gross = row.getColumn("gross_total");
        if (gross.isNull()) return std::unexpected(std::string("gross_total: NULL"));
        return AmountToPay{gross.getDouble(), false};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Offers reasons and amounts from the company's earlier manual entries of this kind, those on the
// latest issue dates first; an empty search matches everything.
util::Result<std::vector<Suggestion>> suggestions(db::Connection& conn, std::int64_t company_id,
                                                  records::PaymentAdjustmentKind kind, std::string_view search) {
    const std::string needle = lower_text(util::text_util::trim(search));
    std::vector<Suggestion> out;
    try {
        // No LIMIT and no text filter in the SQL: SQLite's own case folding covers only ASCII by
        // default, so matching happens below, and a limit here would count rows the search then
        // rejects.
        auto st = conn.prepare(
            "SELECT a.reason, a.amount FROM invoice_payment_adjustments a JOIN invoices i ON i.id = a.invoice_id "
            "WHERE i.company_id = ? AND a.kind = ? AND a.origin = 'manual' GROUP BY a.reason, a.amount "
            "ORDER BY MAX(i.issue_date) DESC, MAX(a.id) DESC");
        st->bind(1, company_id);
        st->bind(2, std::string(records::to_code(kind)));
        std::vector<std::pair<std::string, std::int64_t>> seen;
        while (out.size() < kMaxSuggestions && st->executeStep()) {
            std::string reason = single_line_reason(st->getColumn(0).getString());
            const double amount = st->getColumn(1).getDouble();
            if (!needle.empty() && lower_text(reason).find(needle) == std::string::npos) continue;
            // GROUP BY compares the raw text, so reasons that differ only in spacing arrive as
            // separate rows. Once collapsed to one line they can coincide; the newest is kept and
            // later ones are skipped.
            std::pair<std::string, std::int64_t> key{reason, util::to_grosze(amount)};
            if (std::ranges::find(seen, key) != seen.end()) continue;
            seen.push_back(key);
            out.push_back(Suggestion{std::move(reason), amount});
        }
    } catch (const std::exception& e) {
        return std::unexpected(logged(fmt::format("Nie udało się pobrać podpowiedzi pozycji rozliczenia: {}", e.what())));
    }
    return out;
}

const records::RecordSpec<Suggestion>& Suggestion::json_spec() {
    using records::field;
    static const auto spec = records::record_spec<Suggestion>("Suggestion", field("reason", &Suggestion::reason),
                                                              field("amount", &Suggestion::amount));
    return spec;
}

}  // namespace fakton::db::payment_adjustments
