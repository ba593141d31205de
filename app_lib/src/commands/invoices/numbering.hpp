#pragma once

// Invoice numbering: the pattern language ("FV/{YYYY}/{MM}/{NNN}"), the two number pools of a
// company (regular and, optionally, corrections) and how they move.
//
// Patterns: "{YYYY}", "{YY}", "{MM}", "{DD}" are date tokens, exactly one of "{NNN}", "{NN}",
// "{N}" is the sequence; tokens are case-sensitive and everything else is literal. A pattern
// with "{MM}" numbers per month, one with only a year token per year, one without either never
// restarts.
//
// Proposals look at the counter and at the numbers already stored for the period, so a counter
// that lags behind never leads to a taken number. The counter moves only by claims, forward
// within a period. Every date used here is the invoice's issue date (or, where there is no
// invoice yet, the date the caller gives): its period, its date tokens and its year.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Connection;
class Pool;
}
namespace fakton::ksef {
struct IssuedSyncedPayload;
}
namespace fakton::commands {
struct NumberingRules;
}

namespace fakton::commands::invoices {

// ---------------------------------------------------------------- patterns

// A checked pattern: the anchored expression text (its one capture group is the sequence)
// and the matcher built from the same tokens. Immutable; shared by the process-wide cache.
class CompiledPattern;
using CompiledPatternPtr = std::shared_ptr<const CompiledPattern>;

class CompiledPattern {
public:
    enum class Kind : std::uint8_t { literal, digits, sequence };
    // A literal text, a date token of `width` digits, or the sequence of at least `width`.
    struct Segment {
        Kind kind = Kind::literal;
        std::string text;
        std::size_t width = 0;
        bool operator==(const Segment&) const = default;
    };

    CompiledPattern(std::string source, std::vector<Segment> segments);

    // "^FV/(\d{3,})/\d{2}/\d{4}$" for "FV/{NNN}/{MM}/{YYYY}".
    [[nodiscard]] const std::string& regex_source() const { return source_; }
    // The sequence of a number that matches the whole pattern; none when it does not match or
    // the sequence does not fit a signed 64-bit integer. Leading zeros are allowed. Only the
    // sequence has a variable width, so the match is decided by the length alone.
    [[nodiscard]] std::optional<std::int64_t> parse_seq(std::string_view invoice_number) const;

private:
    std::string source_;
    std::vector<Segment> segments_;
    std::size_t fixed_length_ = 0;  // bytes of everything but the sequence
    std::size_t min_seq_width_ = 1;
};

// Checks a pattern and compiles it. Errors (English, shown when a company's pattern is saved):
// "Pattern '<p>' contains more than one sequence placeholder ({N}/{NN}/{NNN})",
// "Pattern '<p>' has no sequence placeholder ({N}/{NN}/{NNN})",
// "Failed to compile pattern regex: <engine message>".
util::Result<CompiledPatternPtr> pattern_to_regex(std::string_view pattern);

// Whether `pattern_to_regex` accepts the pattern.
bool pattern_is_valid(std::string_view pattern);

// The sequence number inside `invoice_number` under `pattern`, through the process-wide cache
// of compiled patterns. Never fails: a malformed pattern (logged each time), a number that
// does not match or a sequence beyond the 64-bit range all give none.
std::optional<std::int64_t> parse_seq_from_invoice_number(std::string_view pattern, std::string_view invoice_number);

// Every token replaced, in the order {YYYY}, {YY}, {MM}, {DD}, {NNN}, {NN}, {N}; padding is a
// minimum width (−5 under {NNN} gives "-05"). Never fails and does not validate.
std::string format_invoice_number(std::string_view pattern, std::int64_t seq, std::chrono::year_month_day date);

// "2026-03" for a pattern with {MM}, "2026" for one with only {YYYY}/{YY}, else "".
std::string current_period(std::string_view pattern, std::chrono::year_month_day date);

// The LIKE pattern of the period's issue dates: "2026-03-%", "2026-%" or "%".
std::string period_like_pattern(std::string_view pattern, std::chrono::year_month_day date);

// The numbering rules that company profile updates need (pattern check, period of a date).
NumberingRules numbering_rules();

// ---------------------------------------------------------------- dates

// Today's date in local time.
std::chrono::year_month_day today_local();

// A "YYYY-MM-DD" text naming a real day (surrounding blanks ignored); none otherwise.
std::optional<std::chrono::year_month_day> parse_issue_date(std::string_view text);

// ---------------------------------------------------------------- pools and proposals

enum class NumberPool : std::uint8_t { regular, correction };
// "regular" or "correction", as log lines write them.
std::string_view pool_name(NumberPool pool);

// VAT_CORRECTING, ADVANCE_CORRECTING and SETTLEMENT_CORRECTING.
bool is_correcting_type(records::InvoiceType type);

// One numbering decision.
struct ResolvedSequence {
    std::string pattern;               // of the chosen pool
    std::string period;                // current_period(pattern, date)
    std::int64_t seq = 1;              // the next sequence number to use, at least 1
    std::chrono::year_month_day date;  // the date the decision was made for
    NumberPool pool = NumberPool::regular;
    bool operator==(const ResolvedSequence&) const = default;
};

// The pool of the type (corrections use their own pool when the company set one) and its next
// sequence for `date`: the stored counter when `date` falls in the counter's period (or the
// pattern has none), else 1. Writes nothing. Errors: "Nie udało się pobrać konfiguracji
// numeracji faktur: <cause>" (also for a missing company), and for a correction pool with a
// pattern but no counter or period "Konfiguracja puli numeracji korygujących jest niespójna —
// ustaw ponownie wzorzec, numer sekwencyjny i okres w ustawieniach firmy".
util::Result<ResolvedSequence> resolve_next_sequence(const db::Pool& pool, std::int64_t company_id,
                                                     records::InvoiceType type, std::chrono::year_month_day date);

// The highest sequence among the company's issued invoices (not pro-formas) of the period of
// `date` whose trimmed number matches `pattern`; with `include_all` cleared, drafts and
// rejected invoices do not count (with it set, the period's kept mark answers when there is
// one). Error: "Nie udało się pobrać numerów faktur do derywacji: <cause>".
util::Result<std::optional<std::int64_t>> derive_max_seq_in_period(const db::Pool& pool, std::int64_t company_id,
                                                                   std::string_view pattern,
                                                                   std::chrono::year_month_day date, bool include_all);

// The resolved sequence moved past every stored number of the period, drafts and rejected
// ones included (`next_available_seq`) or only the committed ones (`next_prefill_seq`).
// When the highest stored sequence is the largest 64-bit number nothing follows it:
// "Numer kolejny faktury osiągnął największą możliwą wartość — zmień wzorzec numeracji albo
// numer faktury o tej wartości".
util::Result<ResolvedSequence> next_available_seq(const db::Pool& pool, std::int64_t company_id,
                                                  records::InvoiceType type, std::chrono::year_month_day date);
util::Result<ResolvedSequence> next_prefill_seq(const db::Pool& pool, std::int64_t company_id,
                                                records::InvoiceType type, std::chrono::year_month_day date);

// The number the invoice form offers for an invoice dated `date` (absent type: VAT): the one a
// creation would be given now, so drafts count as taken.
util::Result<std::string> get_next_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                                  std::optional<records::InvoiceType> type,
                                                  std::chrono::year_month_day date);

// A number for a new invoice dated `date` that no issued invoice of the company holds in that
// year (whatever its status), starting at `next_available_seq`; at most 1000 candidates.
// Writes nothing: the number is claimed at finalisation. Errors: those of the proposal,
// "Nie udało się znaleźć wolnego numeru faktury — sprawdź licznik numeracji w ustawieniach
// firmy", and for a pattern without a sequence whose one number is taken "Nie można nadać
// numeru: wzorzec "<p>" daje zawsze numer <n>, który ma już faktura id <id>. Dodaj do wzorca
// numer kolejny ({NNN}, {NN} lub {N}) w ustawieniach firmy.".
util::Result<std::string> allocate_auto_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                                       records::InvoiceType type, std::chrono::year_month_day date);
// The same on a connection; inside the write transaction that stores the invoice the number
// cannot be taken by another writer before the commit. No candidate below `min_seq` is tried.
util::Result<std::string> allocate_auto_invoice_number(db::Connection& conn, std::int64_t company_id,
                                                       records::InvoiceType type, std::chrono::year_month_day date,
                                                       std::int64_t min_seq = 1);

// ---------------------------------------------------------------- high marks

// The highest sequence of a period among all issued numbers (what `next_available_seq`
// derives) is kept in the database, so that a new number does not read every number of its
// period. Database triggers drop a company's marks whenever its issued invoices change; a
// writer of an issued invoice keeps its period's mark by taking it before the write and
// giving it back after, both on the connection of the write's transaction.
struct NumberMark {
    std::int64_t company_id = 0;
    std::string pattern;
    std::string period;
    std::optional<std::int64_t> high_seq;  // none: no number of the period matches the pattern
};

// The mark of the pool and period the invoice of `type` issued on `issue_date` numbers in,
// read (or derived from the period's numbers) before the invoice is written. None when the
// date or the company's numbering cannot be read: then no mark is kept.
std::optional<NumberMark> number_mark_before_write(db::Connection& conn, std::int64_t company_id,
                                                   records::InvoiceType type, std::string_view issue_date);

// The mark stored again, moved past the written invoice `invoice_id` when its number counts in
// the period. A failure is logged and leaves the period without a mark.
void keep_number_mark(db::Connection& conn, const NumberMark& mark, std::int64_t invoice_id);

// ---------------------------------------------------------------- claims

// Context labels of the claims, used in log lines only.
inline constexpr std::string_view kClaimFinalize = "finalize";
inline constexpr std::string_view kClaimKsefAccepted = "KSeF Accepted";
inline constexpr std::string_view kClaimKsefPending = "KSeF Pending";
inline constexpr std::string_view kClaimRecurring = "recurring";
// "KSeF sync (ksef_ref=<reference>)".
std::string sync_claim_context(std::string_view ksef_reference_number);

// Moves the pool of the company's invoice past the invoice's number, in the period of the
// invoice's own issue date: the counter takes the larger of itself and seq + 1 in the same
// period, restarts at seq + 1 when the invoice opens a later period, and stays when the
// invoice belongs to an earlier period than the counter's. Never fails: every problem (an
// invoice of another company or none, a number outside the pattern, a sequence at the 64-bit
// limit, a failed update) is logged and leaves the counters as they were.
void try_claim_invoice_number(const db::Pool& pool, std::string_view invoice_number, std::string_view context,
                              std::int64_t company_id, std::int64_t invoice_id);
// The same on a connection the caller holds, inside its transaction when it has one.
void try_claim_invoice_number(db::Connection& conn, std::string_view invoice_number, std::string_view context,
                              std::int64_t company_id, std::int64_t invoice_id);

// The claim of a synchronised issued invoice, on a detached thread that holds the state (and
// so the pool it takes from it) only for the claim; returns at once.
void dispatch_claim_after_sync(std::shared_ptr<app_state::AppState> state, const ksef::IssuedSyncedPayload& payload);
// The claims of several synchronised invoices, one after another on one such thread.
void dispatch_claims_after_sync(std::shared_ptr<app_state::AppState> state,
                                std::span<const ksef::IssuedSyncedPayload> payloads);

}  // namespace fakton::commands::invoices
