/*
 * Turns a company's numbering pattern into invoice numbers and reads sequences back out of them. A
 * proposal starts from the counter stored in company_config, restarts it when the period changes,
 * and raises it past the highest sequence found among the stored invoices; allocation then steps
 * over numbers already in use. A claim runs the other way: it parses the sequence from an assigned
 * number and advances the counter in one conditional update, logging failures instead of returning
 * them. High marks spare the scan of a period and are taken before an invoice is written and
 * stored after it. Compiled patterns are shared between threads through a cache guarded by a
 * mutex.
 */
#include "commands/invoices/numbering.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <array>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "commands/companies.hpp"
#include "commands/invoices/duplicates.hpp"
#include "db/pool.hpp"
#include "ksef/sync_payloads.hpp"
#include "app_state/app_state.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace chr = std::chrono;

namespace {

// Code that adds one to a sequence read from a number compares it with this limit first, because
// signed overflow is undefined behaviour.
constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

auto logger() { return util::log::get("app_lib::commands::invoices::numbering"); }

// ---------------------------------------------------------------- pattern tokens

struct Token {
    std::string_view text;
    CompiledPattern::Kind kind;
    std::size_t width;       // digits of a date token, minimum digits of the sequence
    std::string_view regex;  // what the token becomes in the expression
};

// The order of the entries does not matter: the closing brace keeps one token from being a prefix
// of another, so "{NNN}" never matches as "{N}". Widths of sequence tokens are minimums, so under
// {NNN} both 007 and 1234 are accepted.
constexpr std::array<Token, 7> kTokens{{
    {"{YYYY}", CompiledPattern::Kind::digits, 4, R"(\d{4})"},
    {"{YY}", CompiledPattern::Kind::digits, 2, R"(\d{2})"},
    {"{MM}", CompiledPattern::Kind::digits, 2, R"(\d{2})"},
    {"{DD}", CompiledPattern::Kind::digits, 2, R"(\d{2})"},
    {"{NNN}", CompiledPattern::Kind::sequence, 3, R"((\d{3,}))"},
    {"{NN}", CompiledPattern::Kind::sequence, 2, R"((\d{2,}))"},
    {"{N}", CompiledPattern::Kind::sequence, 1, R"((\d+))"},
}};

// Characters with a meaning in the expression syntax; each is escaped to match only itself.
constexpr std::string_view kRegexSpecial = R"(\^$.|?*+()[]{})";

// Bytes of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    // Values 0x80 to 0xBF are continuation bytes and cannot start a character, so they count as
    // one byte along with ASCII. The lead byte 0xC5 of "ł" gives 2.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// A plain range check is independent of the locale and accepts negative char values, which bytes
// of UTF-8 text can have and which std::isdigit must not be given.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- pattern cache

std::mutex& cache_mutex() {
    // A function-local static is built on first use, and its initialisation is thread-safe, so
    // logging or parsing during start-up does not depend on the order in which globals are built.
    static std::mutex mutex;
    return mutex;
}

// Access needs cache_mutex() held. The transparent comparator std::less<> lets find() take a
// string_view without building a string. Entries are never erased, so the map grows by one for
// each distinct well-formed pattern.
std::map<std::string, CompiledPatternPtr, std::less<>>& pattern_regex_cache() {
    static std::map<std::string, CompiledPatternPtr, std::less<>> cache;
    return cache;
}

// The compiled pattern, from the cache or compiled now (outside the lock) and cached. A
// malformed pattern is logged and not cached, so every later use logs it again.
CompiledPatternPtr cached_pattern(std::string_view pattern) {
    {
        // The lock covers just the lookup. The shared pointer is copied out before it is released,
        // so the caller can go on using the pattern without holding the mutex.
        std::lock_guard lock(cache_mutex());
        auto& cache = pattern_regex_cache();
        if (auto it = cache.find(pattern); it != cache.end()) return it->second;
    }
    // Two threads that miss at the same moment both compile the pattern. That costs a little work
    // but does no harm, since the results are equal and one of them is kept.
    auto compiled = pattern_to_regex(pattern);
    if (!compiled) {
        logger()->error(
            "Invoice number pattern '{}' is malformed: {} — counter advance and prefill derivation will not work for "
            "this company",
            pattern, compiled.error());
        return nullptr;
    }
    std::lock_guard lock(cache_mutex());
    // try_emplace leaves its argument alone when the key is already there, so a thread that lost
    // the race drops its own copy and returns the one already shared.
    auto [it, inserted] = pattern_regex_cache().try_emplace(std::string(pattern), std::move(*compiled));
    return it->second;  // the first insertion wins
}

int year_of(chr::year_month_day date) { return static_cast<int>(date.year()); }

std::string year_text(chr::year_month_day date) { return fmt::format("{:04}", year_of(date)); }

// The search resumes after the inserted value, not at its start, so replaced text is not scanned
// again and the loop ends even if a value were to contain the token.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (std::size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size()))
        text.replace(pos, token.size(), value);
}

// ---------------------------------------------------------------- statements

template <class F>
auto guarded(F&& body) -> decltype(body()) {
    // Lets a body use SQLiteCpp, which reports errors by throwing, inside functions that return
    // util::Result. The body's return type must be a Result whose error can be made from a string;
    // exceptions not derived from std::exception still pass through.
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// One pool's state: the pattern, the next sequence to give out, and the period that sequence
// belongs to. The sequence means nothing for another period.
struct PoolRow {
    std::string pattern;
    std::int64_t next = 1;
    std::string period;
};

// The correction columns stay optional because NULL carries meaning: without a pattern there is no
// separate correction pool, and a pattern without the other two is an inconsistent setup.
struct NumberingColumns {
    PoolRow regular;
    std::optional<std::string> correction_pattern;
    std::optional<std::int64_t> correction_next;
    std::optional<std::string> correction_period;
};

util::Result<NumberingColumns> read_numbering_columns(db::Connection& conn, std::int64_t company_id) {
    return guarded([&]() -> util::Result<NumberingColumns> {
        auto st = conn.prepare(
            "SELECT invoice_number_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
            "next_correction_sequence, last_correction_period FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        // A missing company is an error here and not an empty configuration, so no number can be
        // proposed from defaults.
        if (!st->executeStep()) return std::unexpected(fmt::format("brak firmy o id {}", company_id));
        NumberingColumns out;
        out.regular.pattern = st->getColumn(0).getString();
        out.regular.next = st->getColumn(1).getInt64();
        out.regular.period = st->getColumn(2).getString();
        if (!st->getColumn(3).isNull()) out.correction_pattern = st->getColumn(3).getString();
        if (!st->getColumn(4).isNull()) out.correction_next = st->getColumn(4).getInt64();
        if (!st->getColumn(5).isNull()) out.correction_period = st->getColumn(5).getString();
        return out;
    });
}

// Picks the pool for the invoice type and works out where its counter stands on the given date. It
// looks at the configuration alone; stored invoices are taken into account by next_seq_on. The
// connection is the caller's, so inside a transaction it sees that transaction's own changes.
util::Result<ResolvedSequence> resolve_on(db::Connection& conn, std::int64_t company_id, records::InvoiceType type,
                                          chr::year_month_day date) {
    auto columns = read_numbering_columns(conn, company_id);
    if (!columns)
        return std::unexpected(
            util::log_and_err("Nie udało się pobrać konfiguracji numeracji faktur", columns.error()));

    const NumberingColumns& found = *columns;
    PoolRow chosen = found.regular;
    NumberPool which = NumberPool::regular;
    // A correcting invoice draws from its own pool only when a correction pattern is set.
    // Otherwise it shares the pattern and counter of ordinary invoices.
    if (is_correcting_type(type) && found.correction_pattern) {
        // Falling back to the regular pool at this point would number a correction under the wrong
        // pattern, and a made-up counter could repeat numbers, so the half-set pool ends in an
        // error.
        if (!found.correction_next || !found.correction_period) {
            logger()->error(
                "Company {}: correction pool half-set (pattern={}, seq={}, period={}) — refusing to resolve",
                company_id, true, found.correction_next.has_value(), found.correction_period.has_value());
            return std::unexpected(std::string(
                "Konfiguracja puli numeracji korygujących jest niespójna — ustaw ponownie wzorzec, numer sekwencyjny i "
                "okres w ustawieniach firmy"));
        }
        chosen = {*found.correction_pattern, *found.correction_next, *found.correction_period};
        which = NumberPool::correction;
    }

    // A stored counter of zero or below is lifted to 1, the lowest sequence a proposal starts
    // from.
    ResolvedSequence out{.pattern = chosen.pattern,
                         .period = current_period(chosen.pattern, date),
                         .seq = std::max<std::int64_t>(chosen.next, 1),
                         .date = date,
                         .pool = which};
    // With a monthly pattern, a stored period of "2024-03" and a counter at 18, a date in April
    // gives "2024-04" and the sequence restarts at 1. A date in February restarts it as well,
    // which is why next_seq_on goes on to look at that month's stored numbers. A pattern without
    // date tokens has an empty period and never restarts.
    if (!out.period.empty() && out.period != chosen.period) {
        logger()->debug("Period reset for company {} ({}): last={}, current={}, resetting sequence to 1", company_id,
                        pool_name(which), chosen.period, out.period);
        out.seq = 1;
    }
    return out;
}

// The issued numbers of a period: those whose issue date begins with the period and a dash,
// which is the range below (the index on issue dates answers it). A trailing "AND id = ?" asks
// whether one invoice is among them. (No LIKE: a bound LIKE pattern makes SQLite compile the
// statement again on every run.)
constexpr std::array<const char*, 4> kPeriodNumbersSql{
    "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = 'invoice'",
    "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = 'invoice' "
    "AND ksef_status NOT IN ('draft', 'rejected')",
    "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = 'invoice' "
    "AND issue_date >= ? AND issue_date < ?",
    "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = 'invoice' "
    "AND ksef_status NOT IN ('draft', 'rejected') AND issue_date >= ? AND issue_date < ?",
};

// The highest sequence among the period's numbers under `pattern` (or of the one invoice
// `only_id`, when it is among them). Throws what SQLiteCpp throws.
std::optional<std::int64_t> scan_highest(db::Connection& conn, std::int64_t company_id, std::string_view pattern,
                                         const std::string& period, bool include_all,
                                         std::optional<std::int64_t> only_id = std::nullopt) {
    // Index into the statements above: 1 is added to leave out drafts and rejected invoices, 2 to
    // limit the issue date. Without include_all and with period "2024-03" this is 1 + 2 = 3, the
    // last statement.
    const std::size_t variant = (include_all ? 0 : 1) + (period.empty() ? 0 : 2);
    const CompiledPatternPtr compiled = cached_pattern(pattern);
    auto st = only_id ? conn.prepare(std::string(kPeriodNumbersSql[variant]) + " AND id = ?")
                      : conn.prepare(kPeriodNumbersSql[variant]);
    // Parameters are numbered by position, so the binding order has to follow the text: company,
    // then the two date bounds if present, then the appended id.
    int index = 1;
    st->bind(index++, company_id);
    if (!period.empty()) {
        // For period "2024-03" the range runs from "2024-03-" up to but not including "2024-03.",
        // which takes in "2024-03-01" to "2024-03-31". A yearly period "2024" works the same way
        // and covers the whole year.
        st->bind(index++, period + "-");
        st->bind(index++, period + ".");  // '.' follows '-'
    }
    if (only_id) st->bind(index, *only_id);
    std::optional<std::int64_t> best;
    while (st->executeStep()) {
        // With a malformed pattern no number can be read, so the result is empty, as if the period
        // had no matching invoice; cached_pattern has already logged the cause.
        if (!compiled) continue;
        const std::string number = st->getColumn(0).getString();
        const auto seq = compiled->parse_seq(util::text_util::trim(number));
        // Numbers that do not fit the pattern, such as those typed by hand or issued under an
        // earlier pattern, parse to nothing and do not affect the maximum.
        if (seq && (!best || *seq > *best)) best = seq;
    }
    return best;
}

// The stored high mark of the period: absent when none is kept, else its sequence (none when
// no number of the period matches). Throws what SQLiteCpp throws.
std::optional<std::optional<std::int64_t>> read_mark(db::Connection& conn, std::int64_t company_id,
                                                     std::string_view pattern, const std::string& period) {
    auto st =
        conn.prepare("SELECT high_seq FROM invoice_number_marks WHERE company_id = ? AND pattern = ? AND period = ?");
    st->bind(1, company_id);
    st->bind(2, std::string(pattern));
    st->bind(3, period);
    // The two levels of optional must be kept apart. An empty outer value means no mark is stored
    // and the caller has to scan; a NULL high_seq gives a present outer value with an empty inner
    // one, meaning the period is known to hold no matching number.
    if (!st->executeStep()) return std::nullopt;
    const SQLite::Column high = st->getColumn(0);
    return high.isNull() ? std::optional<std::int64_t>{} : std::optional<std::int64_t>(high.getInt64());
}

// The proposal past the highest stored sequence of the period, on one connection so that a
// caller inside a write transaction reads what it is about to extend.
util::Result<ResolvedSequence> next_seq_on(db::Connection& conn, std::int64_t company_id, records::InvoiceType type,
                                           chr::year_month_day date, bool include_all) {
    auto resolved = resolve_on(conn, company_id, type, date);
    if (!resolved) return resolved;
    const std::string period = current_period(resolved->pattern, resolved->date);
    auto highest = guarded([&]() -> util::Result<std::optional<std::int64_t>> {
        // Every issued number counts for a new one: the kept mark says it.
        if (include_all)
            if (auto mark = read_mark(conn, company_id, resolved->pattern, period)) return *mark;
        // The mark also counts drafts and rejected invoices, so it cannot answer when include_all
        // is false. That case is scanned each time, as is a period without a mark.
        return scan_highest(conn, company_id, resolved->pattern, period, include_all);
    });
    if (!highest)
        return std::unexpected(util::log_and_err("Nie udało się pobrać numerów faktur do derywacji", highest.error()));
    // When no stored number matches, the sequence from the configuration stands as it is.
    if (const auto& top = *highest) {
        // This check has to come before the addition below, which would overflow at the limit.
        if (*top == kMaxSeq) {
            logger()->error("Company {}: the {} pool holds the sequence {} in period '{}' — nothing can follow it",
                            company_id, pool_name(resolved->pool), kMaxSeq, resolved->period);
            return std::unexpected(
                std::string("Numer kolejny faktury osiągnął największą możliwą wartość — zmień wzorzec numeracji albo "
                            "numer faktury "
                            "o tej wartości"));
        }
        // The larger of counter and stored maximum decides. With the counter at 18 and a highest
        // number of 20 the proposal is 21; with the counter at 30 it stays 30, so a counter that
        // is ahead of the invoices is respected.
        if (*top + 1 >= resolved->seq) resolved->seq = *top + 1;
    }
    return resolved;
}

util::Result<ResolvedSequence> next_seq(const db::Pool& pool, std::int64_t company_id, records::InvoiceType type,
                                        chr::year_month_day date, bool include_all) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err("Nie udało się pobrać konfiguracji numeracji faktur", conn.error()));
    return next_seq_on(**conn, company_id, type, date, include_all);
}

// The claim proper: the invoice's sequence, then one conditional update of the pool.
void claim_invoice_number(db::Connection& conn, std::string_view invoice_number, std::string_view context,
                          std::int64_t company_id, std::int64_t invoice_id, const ResolvedSequence& r) {
    const std::string_view number = util::text_util::trim(invoice_number);
    // The sequence comes from the number actually assigned, not from r.seq, because the number may
    // differ from the proposal.
    const auto seq = parse_seq_from_invoice_number(r.pattern, number);
    if (!seq) {
        logger()->error(
            "claim_invoice_number: invoice number '{}' does not match pattern '{}' for company {} — counter NOT "
            "advanced; next prefill may suggest a colliding number",
            invoice_number, r.pattern, company_id);
        return;
    }
    if (*seq == kMaxSeq) {
        logger()->error(
            "claim_invoice_number: invoice number '{}' holds the largest possible sequence for company {} — counter "
            "NOT advanced",
            invoice_number, company_id);
        return;
    }
    // The counter holds the next sequence to use, so claiming 17 writes 18. Within the same period
    // the larger value wins: a stored 20 stays 20. A later period replaces the counter, so
    // claiming 1 in "2024-04" over a counter from "2024-03" writes 2. When the stored period has
    // another length, for example "2024" after a change from yearly to monthly numbering, the
    // texts cannot be ordered and the claim's value and period are taken.
    const std::int64_t next = *seq + 1;

    // A claim from a period earlier than the counter's (same period kind, so the texts compare
    // as dates) leaves the counter: that period's numbers are found from the stored invoices.
    static constexpr const char* kRegular =
        "UPDATE company_config SET next_invoice_sequence = CASE WHEN ?1 <> '' AND COALESCE(last_sequence_period, '') "
        "<> '' AND COALESCE(last_sequence_period, '') <> ?1 THEN ?2 ELSE MAX(next_invoice_sequence, ?2) END, "
        "last_sequence_period = ?1 WHERE id = ?3 AND NOT (?1 <> '' AND length(COALESCE(last_sequence_period, '')) = "
        "length(?1) AND COALESCE(last_sequence_period, '') > ?1)";
    // Follows the same rules on the correction columns; a change to one statement belongs in the
    // other too. Here a NULL counter counts as 1, since SQLite's two-argument MAX returns NULL if
    // either argument is NULL.
    static constexpr const char* kCorrection =
        "UPDATE company_config SET next_correction_sequence = CASE WHEN ?1 <> '' AND "
        "COALESCE(last_correction_period, '') <> '' AND COALESCE(last_correction_period, '') <> ?1 THEN ?2 ELSE "
        "MAX(COALESCE(next_correction_sequence, 1), ?2) END, last_correction_period = ?1 WHERE id = ?3 AND NOT (?1 "
        "<> '' AND length(COALESCE(last_correction_period, '')) = length(?1) AND COALESCE(last_correction_period, '') "
        "> ?1)";
    const bool correction = r.pool == NumberPool::correction;

    // Comparing and writing happen in a single statement, so two claims at the same time cannot
    // overwrite a higher counter with a lower one, as a separate read and write could.
    auto changed = guarded([&]() -> util::Result<int> {
        auto st = conn.prepare(correction ? kCorrection : kRegular);
        st->bind(1, r.period);
        st->bind(2, next);
        st->bind(3, company_id);
        return st->exec();
    });
    if (!changed) {
        const std::string error =
            util::log_and_err("Nie udało się zaktualizować numeru sekwencji faktur", changed.error());
        logger()->error("Invoice {}: claim_invoice_number failed at {} (counter not advanced): {}", invoice_id, context,
                        error);
        return;
    }
    // The count is of rows matched by the WHERE clause, so a claim that left the counter at its
    // old value still ends here as a success.
    if (*changed > 0) return;

    // No row: the company is gone, or its counter is already in a later period.
    auto counter_period = guarded([&]() -> util::Result<std::optional<std::string>> {
        auto st = conn.prepare(correction ? "SELECT last_correction_period FROM company_config WHERE id = ?"
                                              : "SELECT last_sequence_period FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep()) return std::optional<std::string>{};
        // A NULL period becomes an empty text, which leaves the empty optional to mean one thing:
        // there is no such company.
        return std::optional<std::string>(st->getColumn(0).isNull() ? "" : st->getColumn(0).getString());
    });
    if (counter_period) {
        if (const auto& later = *counter_period) {
            logger()->info(
                "claim_invoice_number: invoice {} ('{}', period {}) at {} is older than the {} counter of company {} "
                "(period {}) — counter left as it is",
                invoice_id, invoice_number, r.period, context, pool_name(r.pool), company_id, *later);
            return;
        }
    }
    logger()->error(
        "claim_invoice_number: UPDATE company_config matched zero rows for company_id={} (number='{}', pattern='{}') "
        "— counter NOT advanced",
        company_id, invoice_number, r.pattern);
}

}  // namespace

// ---------------------------------------------------------------- patterns

CompiledPattern::CompiledPattern(std::string source, std::vector<Segment> segments)
    : source_(std::move(source)), segments_(std::move(segments)) {
    // Adds up the bytes taken by everything except the sequence. "FV/{NNN}/{YYYY}" gives 3 + 1 + 4
    // = 8 fixed bytes and a minimum sequence width of 3. The result is usable for parsing only
    // with exactly one sequence segment, which pattern_to_regex enforces before it builds the
    // object.
    for (const Segment& segment : segments_) {
        switch (segment.kind) {
            case Kind::literal:
                fixed_length_ += segment.text.size();
                break;
            case Kind::digits:
                fixed_length_ += segment.width;
                break;
            case Kind::sequence:
                min_seq_width_ = segment.width;
                break;
        }
    }
}

// Matches the whole number without backtracking. Since only the sequence varies in length, its
// width is whatever the fixed parts leave over: "FV/0017/2024" has 12 bytes, 8 of them fixed, so 4
// digits are read and give 17. Surrounding spaces make the match fail, so callers trim first.
std::optional<std::int64_t> CompiledPattern::parse_seq(std::string_view number) const {
    // Keeps the unsigned subtraction below from wrapping and the indexing in the loop within
    // bounds. It also enforces the minimum width: "FV/17/2024" has 10 bytes where {NNN} needs at
    // least 11.
    if (number.size() < fixed_length_ + min_seq_width_) return std::nullopt;
    const std::size_t seq_width = number.size() - fixed_length_;
    std::optional<std::int64_t> seq;
    std::size_t pos = 0;
    for (const Segment& segment : segments_) {
        switch (segment.kind) {
            case Kind::literal:
                if (number.substr(pos, segment.text.size()) != segment.text) return std::nullopt;
                pos += segment.text.size();
                break;
            case Kind::digits:
                for (std::size_t i = 0; i < segment.width; ++i)
                    if (!is_ascii_digit(number[pos + i])) return std::nullopt;
                pos += segment.width;
                break;
            case Kind::sequence: {
                const std::string_view digits = number.substr(pos, seq_width);
                // std::from_chars would accept a leading minus, so the digits are checked first
                // and "-17" is no match.
                for (char c : digits)
                    if (!is_ascii_digit(c)) return std::nullopt;
                std::int64_t value = 0;
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                // A run of digits too large for 64 bits is reported as no match rather than cut to
                // a smaller value.
                if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
                seq = value;
                pos += seq_width;
                break;
            }
        }
    }
    return seq;
}

// Walks the pattern once and builds two forms side by side: the anchored expression and the
// segments used by parse_seq. A token added to the table needs both forms to accept the same text.
// Patterns with no sequence placeholder, or with more than one, are refused.
util::Result<CompiledPatternPtr> pattern_to_regex(std::string_view pattern) {
    std::string source = "^";
    std::vector<CompiledPattern::Segment> segments;
    bool has_sequence = false;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const Token* token = nullptr;
        for (const Token& candidate : kTokens)
            if (pattern.substr(pos).starts_with(candidate.text)) {
                token = &candidate;
                break;
            }
        if (token) {
            if (token->kind == CompiledPattern::Kind::sequence) {
                // With two sequences of open length there would be no single way to split the
                // digits between them, and parse_seq relies on one variable part.
                if (has_sequence)
                    return std::unexpected(fmt::format(
                        "Pattern '{}' contains more than one sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
                has_sequence = true;
            }
            source += token->regex;
            segments.push_back({.kind = token->kind, .text = {}, .width = token->width});
            pos += token->text.size();
            continue;
        }
        // The length is capped at what is left of the pattern, so a multi-byte character cut off
        // at the end does not read past it.
        const std::size_t length =
            std::min(utf8_length(static_cast<unsigned char>(pattern[pos])), pattern.size() - pos);
        const std::string_view character = pattern.substr(pos, length);
        // Only single bytes can be special; a multi-byte character is copied whole. Braces that
        // form no known token, as in "{X}", end up here and are matched literally.
        if (length == 1 && kRegexSpecial.find(character[0]) != std::string_view::npos) source += '\\';
        source += character;
        // Neighbouring characters are gathered into one literal segment, so "FV/" becomes a single
        // comparison of three bytes. A token in between starts a new one.
        if (segments.empty() || segments.back().kind != CompiledPattern::Kind::literal)
            segments.push_back({.kind = CompiledPattern::Kind::literal, .text = {}, .width = 0});
        segments.back().text += character;
        pos += length;
    }
    if (!has_sequence)
        return std::unexpected(fmt::format("Pattern '{}' has no sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
    source += '$';
    // The expression is what a pattern means to anyone reading it; compiling it proves it is
    // well formed. Matching goes through the segments, which decide the same match.
    try {
        // NOLINTNEXTLINE(bugprone-unused-local-non-trivial-variable): compiled only to prove it well formed
        const std::regex check(source, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return std::unexpected(fmt::format("Failed to compile pattern regex: {}", e.what()));
    }
    return std::make_shared<const CompiledPattern>(std::move(source), std::move(segments));
}

// Compiles afresh and drops the result, so checking a pattern neither fills the cache nor writes
// to the log.
bool pattern_is_valid(std::string_view pattern) { return pattern_to_regex(pattern).has_value(); }

std::optional<std::int64_t> parse_seq_from_invoice_number(std::string_view pattern, std::string_view invoice_number) {
    // An empty result covers both a malformed pattern and a number that does not fit; of the two,
    // only the malformed pattern is logged here.
    const CompiledPatternPtr compiled = cached_pattern(pattern);
    if (!compiled) return std::nullopt;
    return compiled->parse_seq(invoice_number);
}

// Fills in the tokens and copies the rest unchanged: "FV/{NNN}/{MM}/{YYYY}" with sequence 7 on
// 2024-03-05 gives "FV/007/03/2024". Padding is a minimum, so sequence 1234 is written in full.
// The pattern is not validated, and without a sequence token the same text comes back for each
// sequence.
std::string format_invoice_number(std::string_view pattern, std::int64_t seq, chr::year_month_day date) {
    std::string out(pattern);
    const int year = year_of(date);
    replace_all(out, "{YYYY}", fmt::format("{:04}", year));
    // The remainder of a negative year is negative in C++; adding 100 and reducing again keeps the
    // result within 0 to 99. For 2024 this gives 24.
    replace_all(out, "{YY}", fmt::format("{:02}", (year % 100 + 100) % 100));
    replace_all(out, "{MM}", fmt::format("{:02}", static_cast<unsigned>(date.month())));
    replace_all(out, "{DD}", fmt::format("{:02}", static_cast<unsigned>(date.day())));
    replace_all(out, "{NNN}", fmt::format("{:03}", seq));
    replace_all(out, "{NN}", fmt::format("{:02}", seq));
    replace_all(out, "{N}", fmt::format("{}", seq));
    return out;
}

// The finest date token that matters sets how often numbering restarts. {MM} gives "2024-03" even
// when the pattern shows no year, a year token alone gives "2024", and neither gives an empty
// text, meaning one sequence without restarts. {DD} has no influence, so there is no daily
// restart. Claims compare these texts in order, which the zero-padded month makes possible.
std::string current_period(std::string_view pattern, chr::year_month_day date) {
    if (pattern.find("{MM}") != std::string_view::npos)
        return fmt::format("{}-{:02}", year_of(date), static_cast<unsigned>(date.month()));
    if (pattern.find("{YYYY}") != std::string_view::npos || pattern.find("{YY}") != std::string_view::npos)
        return fmt::format("{}", year_of(date));
    return {};
}

// The dash after the period ties the wildcard to a date boundary, as in "2024-03-%". An empty
// period yields a wildcard that matches each issue date.
std::string period_like_pattern(std::string_view pattern, chr::year_month_day date) {
    const std::string period = current_period(pattern, date);
    return period.empty() ? std::string("%") : period + "-%";
}

// The lambdas capture nothing, so the returned rules refer to no object that could go out of
// scope.
NumberingRules numbering_rules() {
    return {
        .pattern_is_valid = [](std::string_view pattern) { return pattern_is_valid(pattern); },
        .current_period = [](std::string_view pattern,
                             chr::year_month_day date) { return current_period(pattern, date); },
    };
}

// ---------------------------------------------------------------- dates

chr::year_month_day today_local() {
    // The calendar day follows the machine's time zone, so near midnight it can differ from the
    // UTC date. localtime_r writes to the caller's buffer, unlike localtime, whose shared buffer
    // another thread could overwrite. tm_year counts from 1900 and tm_mon from 0, hence the
    // corrections below.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return chr::year{local.tm_year + 1900} / chr::month{static_cast<unsigned>(local.tm_mon + 1)} /
           chr::day{static_cast<unsigned>(local.tm_mday)};
}

std::optional<chr::year_month_day> parse_issue_date(std::string_view text) {
    text = util::text_util::trim(text);
    // After trimming, exactly the form YYYY-MM-DD is accepted. The length is tested first, so the
    // fixed positions read afterwards exist; a date with a time attached is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::array<std::pair<std::size_t, std::size_t>, 3> spans{{{0, 4}, {5, 2}, {8, 2}}};
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::string_view digits = text.substr(spans[i].first, spans[i].second);
        for (char c : digits)
            if (!is_ascii_digit(c)) return std::nullopt;
        // The conversion cannot fail: the text is known to be two or four digits, which fits an
        // int.
        std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    }
    const chr::year_month_day date{chr::year{parts[0]}, chr::month{static_cast<unsigned>(parts[1])},
                                   chr::day{static_cast<unsigned>(parts[2])}};
    // Catches dates that have the right shape but do not exist, such as "2024-02-30" or a month of
    // 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

// ---------------------------------------------------------------- pools and proposals

std::string_view pool_name(NumberPool pool) { return pool == NumberPool::correction ? "correction" : "regular"; }

// Decides which invoices may use the correction pool. A correcting type absent from this list is
// numbered from the regular pool.
bool is_correcting_type(records::InvoiceType type) {
    return type == records::InvoiceType::VAT_CORRECTING || type == records::InvoiceType::ADVANCE_CORRECTING ||
           type == records::InvoiceType::SETTLEMENT_CORRECTING;
}

// Gives the counter's position without looking at stored invoices, so the sequence may already be
// in use. next_available_seq and next_prefill_seq add that step.
util::Result<ResolvedSequence> resolve_next_sequence(const db::Pool& pool, std::int64_t company_id,
                                                     records::InvoiceType type, chr::year_month_day date) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err("Nie udało się pobrać konfiguracji numeracji faktur", conn.error()));
    return resolve_on(**conn, company_id, type, date);
}

util::Result<std::optional<std::int64_t>> derive_max_seq_in_period(const db::Pool& pool, std::int64_t company_id,
                                                                   std::string_view pattern, chr::year_month_day date,
                                                                   bool include_all) {
    const std::string period = current_period(pattern, date);
    auto conn = pool.acquire();
    // A failed connection is put into the same Result as a failed query, so both reach the one
    // error exit below. A successful but empty value means that no number of the period fits the
    // pattern.
    auto highest = !conn ? util::Result<std::optional<std::int64_t>>(std::unexpected(conn.error()))
                         : guarded([&]() -> util::Result<std::optional<std::int64_t>> {
                               // Every issued number counts for a new one: the kept mark says it.
                               if (include_all)
                                   if (auto mark = read_mark(**conn, company_id, pattern, period)) return *mark;
                               return scan_highest(**conn, company_id, pattern, period, include_all);
                           });
    if (!highest)
        return std::unexpected(util::log_and_err("Nie udało się pobrać numerów faktur do derywacji", highest.error()));
    return highest;
}

// Drafts and rejected invoices count as holding their numbers here, so the sequence lies past
// theirs too.
util::Result<ResolvedSequence> next_available_seq(const db::Pool& pool, std::int64_t company_id,
                                                  records::InvoiceType type, chr::year_month_day date) {
    return next_seq(pool, company_id, type, date, true);
}

// Drafts and rejected invoices are passed over here, so the proposal can be lower than the one
// from next_available_seq. With 20 on a sent invoice, 21 on a draft and the counter not beyond 21,
// this gives 21 and the other gives 22.
util::Result<ResolvedSequence> next_prefill_seq(const db::Pool& pool, std::int64_t company_id,
                                                records::InvoiceType type, chr::year_month_day date) {
    return next_seq(pool, company_id, type, date, false);
}

util::Result<std::string> get_next_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                                  std::optional<records::InvoiceType> type, chr::year_month_day date) {
    // What a creation would give now: a draft's number (a converted pro-forma's too) is taken.
    return allocate_auto_invoice_number(pool, company_id, type.value_or(records::InvoiceType::VAT), date);
}

util::Result<std::string> allocate_auto_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                                       records::InvoiceType type, chr::year_month_day date) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(util::log_and_err("Nie udało się pobrać konfiguracji numeracji faktur", conn.error()));
    return allocate_auto_invoice_number(**conn, company_id, type, date);
}

// Nothing is written or reserved: the number counts as taken once an invoice with it is stored.
// Callers that must rely on it should allocate and store inside one write transaction on this same
// connection.
util::Result<std::string> allocate_auto_invoice_number(db::Connection& conn, std::int64_t company_id,
                                                       records::InvoiceType type, chr::year_month_day date,
                                                       std::int64_t min_seq) {
    // Bounds the search, since each step costs a lookup and a long run of taken numbers would
    // otherwise keep the caller waiting.
    constexpr int kMaxAttempts = 1000;
    auto r = next_seq_on(conn, company_id, type, date, true);
    if (!r) return std::unexpected(std::move(r.error()));
    // The caller can push the start further up but not below what the counter and the stored
    // numbers call for.
    r->seq = std::max(r->seq, min_seq);
    const std::string year = year_text(r->date);
    std::string number = format_invoice_number(r->pattern, r->seq, r->date);
    std::string last_checked;
    // A sequence past the period's highest can still produce a number in use, for example one
    // stored under an issue date in another period, which the scan does not see. So the finished
    // text is checked as well: if 21 and 22 are taken, 23 is returned.
    for (int attempts = 0;; ++attempts) {
        if (attempts == kMaxAttempts) {
            logger()->error(
                "allocate_auto_invoice_number: brak wolnego numeru w {} krokach dla firmy {} (ostatni "
                "sprawdzony '{}')",
                kMaxAttempts, company_id, last_checked);
            return std::unexpected(std::string(
                "Nie udało się znaleźć wolnego numeru faktury — sprawdź licznik numeracji w ustawieniach firmy"));
        }
        auto clash = find_issued_number_clash(conn, company_id, number, year, std::nullopt, false);
        // A failed lookup ends the allocation; treating it as "no clash" could hand out a number
        // twice.
        if (!clash) return std::unexpected(std::move(clash.error()));
        const auto& holder = *clash;
        if (!holder) return number;
        last_checked = number;
        // Tested before the increment, so the sequence cannot overflow.
        if (r->seq == kMaxSeq) {
            logger()->error("allocate_auto_invoice_number: sequence of company {} reached {} at '{}'", company_id,
                            kMaxSeq, number);
            return std::unexpected(
                std::string("Numer kolejny faktury osiągnął największą możliwą wartość — zmień wzorzec numeracji albo "
                            "numer faktury "
                            "o tej wartości"));
        }
        ++r->seq;
        std::string next = format_invoice_number(r->pattern, r->seq, r->date);
        // The sequence went up but the text stayed the same, so the pattern has no sequence token
        // and further steps would meet the same clash. A stored pattern like this gets this far
        // because the scan treats a malformed pattern as having no matches.
        if (next == number) {
            logger()->error(
                "allocate_auto_invoice_number: wzorzec '{}' firmy {} nie zawiera numeru kolejnego, a numer '{}' ma już "
                "faktura id={}",
                r->pattern, company_id, number, holder->id);
            return std::unexpected(fmt::format(
                "Nie można nadać numeru: wzorzec \"{}\" daje zawsze numer {}, który ma już faktura id {}. Dodaj do "
                "wzorca numer kolejny ({{NNN}}, {{NN}} lub {{N}}) w ustawieniach firmy.",
                r->pattern, number, holder->id));
        }
        number = std::move(next);
    }
}

// ---------------------------------------------------------------- high marks

std::optional<NumberMark> number_mark_before_write(db::Connection& conn, std::int64_t company_id,
                                                   records::InvoiceType type, std::string_view issue_date) {
    // Meant to run before the invoice is written, on the same connection: it captures the period's
    // highest sequence as it stands, and keep_number_mark later adds the new invoice's number to
    // it.
    const auto date = parse_issue_date(issue_date);
    if (!date) return std::nullopt;  // the period decides nothing the mark could keep
    auto resolved = resolve_on(conn, company_id, type, *date);
    // resolve_on has already logged the reason. An empty result just means there is no mark to
    // keep.
    if (!resolved) return std::nullopt;
    auto mark = guarded([&]() -> util::Result<NumberMark> {
        NumberMark out{.company_id = company_id, .pattern = resolved->pattern, .period = resolved->period,
                       .high_seq = std::nullopt};
        // A stored mark is reused as it is, even when it says the period has no match; a scan is
        // needed only when there is none.
        if (auto kept = read_mark(conn, company_id, out.pattern, out.period))
            out.high_seq = *kept;
        else
            out.high_seq = scan_highest(conn, company_id, out.pattern, out.period, true);
        return out;
    });
    // A mark merely saves a scan, so failing to read one is a warning and is not passed on as an
    // error.
    if (!mark) {
        logger()->warn("Company {}: the number mark of period '{}' could not be read ({}) — it is not kept",
                       company_id, resolved->period, mark.error());
        return std::nullopt;
    }
    return std::move(*mark);
}

void keep_number_mark(db::Connection& conn, const NumberMark& mark, std::int64_t invoice_id) {
    auto kept = guarded([&]() -> util::Result<void> {
        std::optional<std::int64_t> high = mark.high_seq;
        // The invoice is read back from the table, so it counts only if it was really stored for
        // this company and period with a number that fits. With a mark of 20, a stored 21 raises
        // it to 21, while a stored 15 or a number of another form leaves 20.
        if (const auto own = scan_highest(conn, mark.company_id, mark.pattern, mark.period, true, invoice_id))
            if (!high || *own > *high) high = own;
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO invoice_number_marks (company_id, pattern, period, high_seq) VALUES (?, ?, ?, ?)");
        st->bind(1, mark.company_id);
        st->bind(2, mark.pattern);
        st->bind(3, mark.period);
        // Binding without a value stores NULL, which read_mark later returns as "examined, nothing
        // matches". Skipping the row instead would cause a new scan each time.
        if (high)
            st->bind(4, *high);
        else
            st->bind(4);
        st->exec();
        return {};
    });
    // Without the row the next number reads its period again, which is as exact.
    if (!kept)
        logger()->warn("Company {}: the number mark of period '{}' was not kept after invoice {}: {}",
                       mark.company_id, mark.period, invoice_id, kept.error());
}

// ---------------------------------------------------------------- claims

std::string sync_claim_context(std::string_view ksef_reference_number) {
    return fmt::format("KSeF sync (ksef_ref={})", ksef_reference_number);
}

void try_claim_invoice_number(const db::Pool& pool, std::string_view invoice_number, std::string_view context,
                              std::int64_t company_id, std::int64_t invoice_id) {
    // Claims return nothing, so a failure to get a connection shows up in the log alone and the
    // caller carries on.
    auto conn = pool.acquire();
    if (!conn) {
        logger()->error("Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced", invoice_id, context,
                        conn.error());
        return;
    }
    try_claim_invoice_number(**conn, invoice_number, context, company_id, invoice_id);
}

// Rereads the invoice's type and issue date from the database, since together they select the pool
// and the period to advance. Each failing step logs and returns without touching the counter, so
// the invoice must already be stored and visible on this connection.
void try_claim_invoice_number(db::Connection& conn, std::string_view invoice_number, std::string_view context,
                              std::int64_t company_id, std::int64_t invoice_id) {
    struct Stored {
        std::string type;
        std::string issue_date;
    };
    // The company is part of the condition: a number is claimed only in its own company's pool.
    auto stored = guarded([&]() -> util::Result<std::optional<Stored>> {
        auto st = conn.prepare("SELECT invoice_type, issue_date FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // An id that belongs to another company looks the same as a missing one and is logged as
        // not found.
        if (!st->executeStep()) return std::optional<Stored>{};
        return std::optional<Stored>(Stored{st->getColumn(0).getString(), st->getColumn(1).getString()});
    });
    if (!stored) {
        logger()->error("Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced", invoice_id, context,
                        stored.error());
        return;
    }
    const auto& row = *stored;
    if (!row) {
        logger()->error("Invoice {}: not found at {} — counter NOT advanced", invoice_id, context);
        return;
    }
    // The type decides between the two pools, so guessing one for an unknown text could advance
    // the wrong counter.
    auto type = records::parse_enum<records::InvoiceType>(row->type);
    if (!type) {
        logger()->error("Invoice {}: unrecognised invoice_type='{}' at {} ({}) — counter NOT advanced", invoice_id,
                        row->type, context, type.error());
        return;
    }
    // The invoice's own period decides, not the day of the claim.
    const auto issue_date = parse_issue_date(row->issue_date);
    if (!issue_date) {
        logger()->error("Invoice {}: unreadable issue_date='{}' at {} — counter NOT advanced", invoice_id,
                        row->issue_date, context);
        return;
    }
    // The pattern, period and pool of this result are used by the claim; its proposed sequence is
    // not.
    auto r = resolve_on(conn, company_id, *type, *issue_date);
    if (!r) {
        logger()->error(
            "Invoice {}: resolve_next_sequence failed at {} (counter not advanced; the status transition itself "
            "succeeded): {}",
            invoice_id, context, r.error());
        return;
    }
    claim_invoice_number(conn, invoice_number, context, company_id, invoice_id, *r);
}

// The span points at the caller's payload, which is enough because the fields are copied before
// the call below returns.
void dispatch_claim_after_sync(std::shared_ptr<app_state::AppState> state, const ksef::IssuedSyncedPayload& payload) {
    dispatch_claims_after_sync(std::move(state), std::span(&payload, 1));
}

void dispatch_claims_after_sync(std::shared_ptr<app_state::AppState> state,
                                std::span<const ksef::IssuedSyncedPayload> payloads) {
    // Holds its own copies of the texts, because the work may start after the caller's payloads
    // are gone.
    struct Claim {
        std::string number;
        std::string context;
        std::int64_t company_id;
        std::int64_t invoice_id;
    };
    std::vector<Claim> claims;
    claims.reserve(payloads.size());
    for (const auto& payload : payloads)
        claims.push_back({payload.invoice_number, sync_claim_context(payload.ksef_reference_number),
                          payload.company_id, payload.invoice_id});
    if (claims.empty()) return;
    // The captured shared pointer keeps the application state alive until the last claim is done,
    // even if the caller has released its own. The claims run one after another in the order of
    // the payloads.
    auto task = [state = std::move(state), claims = std::move(claims)] {
        for (const Claim& claim : claims) {
            // Caught per claim, so one failure does not stop those after it. An exception that
            // left the thread's function would also end the whole process through std::terminate.
            try {
                const db::Pool pool = state->db();
                try_claim_invoice_number(pool, claim.number, claim.context, claim.company_id, claim.invoice_id);
            } catch (const std::exception& e) {
                logger()->error("Invoice {}: claim after sync failed at {}: {}", claim.invoice_id, claim.context,
                                e.what());
            }
        }
    };
    try {
        // The task is copied into the thread, not moved, because the fallback below still needs it
        // if no thread can be started. Once detached, nothing waits for it: the counter may
        // advance after this function has returned.
        std::thread(task).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: the claims are short, so they run here rather than not at all.
        logger()->warn("dispatch_claim_after_sync: no thread for the claim ({}); claiming inline", e.what());
        // On this path the caller waits until the claims are finished.
        task();
    }
}

}  // namespace fakton::commands::invoices
