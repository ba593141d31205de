/*
 * Runs a start-up pass over stored invoice XML, in full until it has completed once and later only
 * for documents that failed to parse. `run_pass` drives the other functions: it picks the pass,
 * collects the ids, then loads, parses and hands over each document, and ends with the summary and
 * `finish`. What carries over between starts is in two tables, `_migrations` for completion and
 * `xml_backfill_parse_failures` for failed invoices, both keyed by the pass's key. Database
 * exceptions are caught inside the functions and become logged warnings or returned errors.
 */
#include "startup_fixups/xml_backfill.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "util/log.hpp"

namespace fakton::startup_fixups {

namespace {

auto logger() { return util::log::get(kXmlBackfillTarget); }

// With a version the text holds one placeholder, which callers bind right after the key; without
// one it is the constant 1, which matches every row and takes no bind. For version 19002 a failure
// recorded with 19001 matches, one recorded with 19002 does not.
std::string version_condition(std::optional<std::int64_t> version) { return version ? "app_version < ?" : "1"; }

}  // namespace

util::Result<std::optional<std::string>> load_xml(const db::Pool& pool, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("błąd odczytu XML faktury id={}: {}", invoice_id, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT xml_content FROM invoices WHERE id = ? AND xml_content IS NOT NULL");
        st->bind(1, invoice_id);
        // No row covers both a deleted invoice and a NULL document. It is kept apart from an error
        // so that `run_pass` can skip the invoice without counting a failure.
        if (!st->executeStep()) return std::optional<std::string>{};
        return std::optional<std::string>(st->getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("błąd odczytu XML faktury id={}: {}", invoice_id, e.what()));
    }
}

std::string_view pass_text(Pass pass) { return pass == Pass::Full ? "Full" : "Retry"; }

// The completion row is looked up first, so failures left by an interrupted full pass do not turn
// the next run into a retry. A database error gives no pass: nothing is changed, and the next
// start asks again.
std::optional<Pass> pass_for(const db::Pool& pool, std::string_view key, std::string_view label,
                             std::optional<std::int64_t> version) {
    auto conn = pool.acquire();
    if (!conn) {
        logger()->warn("{}: nie udało się sprawdzić flagi: {}", label, conn.error());
        return std::nullopt;
    }
    try {
        auto done = (*conn)->prepare("SELECT 1 FROM _migrations WHERE name = ?");
        done->bind(1, std::string(key));
        if (!done->executeStep()) return Pass::Full;
    } catch (const std::exception& e) {
        logger()->warn("{}: nie udało się sprawdzić flagi: {}", label, e.what());
        return std::nullopt;
    }
    try {
        auto st = (*conn)->prepare(fmt::format(
            "SELECT 1 FROM xml_backfill_parse_failures WHERE backfill = ? AND {} LIMIT 1", version_condition(version)));
        st->bind(1, std::string(key));
        if (version) st->bind(2, *version);
        // A failure recorded with 19001 gives a retry under 19002 but none under 19001, so one
        // version does not parse the same bad document at each start. Without a version, any
        // recorded failure gives a retry.
        if (st->executeStep()) return Pass::Retry;
        return std::nullopt;
    } catch (const std::exception& e) {
        logger()->warn("{}: nie udało się sprawdzić faktur do ponowienia: {}", label, e.what());
        return std::nullopt;
    }
}

util::Result<std::vector<BackfillRow>> fetch_rows(const db::Pool& pool, Pass pass, std::string_view base_query,
                                                  std::string_view id_column, std::string_view key,
                                                  std::optional<std::int64_t> version) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        // The retry condition is appended as text, so `base_query` must end inside its WHERE
        // clause, and `id_column` must be the id's name as seen there. It cannot hold placeholders
        // of its own, because positions 1 and 2 belong to the key and the version.
        const std::string selection =
            pass == Pass::Full ? std::string(base_query)
                               : fmt::format("{} AND {} IN (SELECT invoice_id FROM xml_backfill_parse_failures "
                                             "WHERE backfill = ? AND {})",
                                             base_query, id_column, version_condition(version));
        // Only the ids are kept: a full pass over a large file would otherwise hold every
        // document in memory at once. The documents are read one at a time by `load_xml`.
        const std::string sql = "SELECT id FROM (" + selection + ")";
        auto st = (*conn)->prepare(sql);
        // The full selection has no placeholder, so a bind there would be out of range.
        if (pass == Pass::Retry) {
            st->bind(1, std::string(key));
            if (version) st->bind(2, *version);
        }
        std::vector<BackfillRow> rows;
        while (st->executeStep()) {
            rows.push_back(BackfillRow{st->getColumn(0).getInt64()});
        }
        return rows;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A parse failure is stored at once, not at the end of the pass, so it survives an interrupted
// run. The outcome tells the caller whether the invoice can be found again through the failure
// list.
ParseResult parse_or_record(const db::Pool& pool, std::string_view key, std::string_view label,
                            std::int64_t invoice_id, std::string_view xml, bool retry,
                            std::optional<std::int64_t> version) {
    auto parsed = invoice_xml::parse_fa3_xml(xml);
    if (parsed) return {ParseOutcome::Parsed, std::move(*parsed)};
    // On a retry the failure is already known and `log_retry_summary` lists the ids, so the single
    // line goes to debug level.
    if (retry)
        logger()->debug("{}: ponowienie, błąd parsowania faktury id={}: {}", label, invoice_id, parsed.error());
    else
        logger()->warn("{}: błąd parsowania faktury id={}: {}", label, invoice_id, parsed.error());

    auto record = [&]() -> util::Result<void> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        try {
            // A repeated failure moves the existing entry to the current version. That takes it
            // out of "app_version < ?", so it is not tried again until a higher version runs.
            auto st = (*conn)->prepare(
                "INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) VALUES (?, ?, ?) "
                "ON CONFLICT (backfill, invoice_id) DO UPDATE SET app_version = excluded.app_version");
            st->bind(1, std::string(key));
            st->bind(2, invoice_id);
            st->bind(3, version.value_or(kDefaultFailureVersion));
            st->exec();
            return {};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    if (auto ok = record(); !ok) {
        logger()->warn("{}: nie udało się zapisać faktury id={} do ponowienia: {}", label, invoice_id, ok.error());
        // `run_pass` counts this outcome as a write error, which holds back the completion row.
        // Otherwise a full pass would be marked done with the invoice missing from the retry list.
        return {ParseOutcome::FailedNotRecorded, std::nullopt};
    }
    return {ParseOutcome::FailedRecorded, std::nullopt};
}

void finish(const db::Pool& pool, std::string_view key, std::string_view label, std::uint32_t write_errors,
            std::optional<std::int64_t> version, std::span<const std::int64_t> failed_ids) {
    // Leaving both tables alone keeps the work open: an unfinished full pass runs in full again,
    // and a retry still finds the entries it could not deal with.
    if (write_errors > 0) {
        logger()->warn("{}: {} błędów zapisu — przebieg powtórzy się przy następnym starcie", label, write_errors);
        return;
    }
    auto conn = pool.acquire();
    if (!conn) {
        logger()->warn("{}: nie udało się zapisać flagi ukończenia: {}", label, conn.error());
        return;
    }
    try {
        // A retry finds its completion row already present, hence OR IGNORE. The row goes in
        // before the clean-up: if the clean-up then fails, the leftover entries can only lead to
        // another retry, not to a lost invoice.
        auto st = (*conn)->prepare("INSERT OR IGNORE INTO _migrations (name) VALUES (?)");
        st->bind(1, std::string(key));
        st->exec();
    } catch (const std::exception& e) {
        logger()->warn("{}: nie udało się zapisać flagi ukończenia: {}", label, e.what());
        return;
    }
    try {
        // With a version code the rows failed in this run carry it and are outside
        // "app_version < ?"; without one they are kept by id, passed as one JSON array so
        // that no number of failures can exceed the statement's parameter limit.
        std::string sql = fmt::format("DELETE FROM xml_backfill_parse_failures WHERE backfill = ? AND {}",
                                      version_condition(version));
        // Example: entries 5, 7 and 9 exist and only 7 fails again. With a version, 7 already
        // carries the new code and the DELETE removes 5 and 9; without one, "[7]" is bound and
        // protects it.
        const bool keep_by_id = !version && !failed_ids.empty();
        if (keep_by_id) sql += " AND invoice_id NOT IN (SELECT value FROM json_each(?))";
        auto st = (*conn)->prepare(sql);
        // The second placeholder is either the version or the id list, never both, so the
        // positions are counted as they are bound.
        int index = 1;
        st->bind(index++, std::string(key));
        if (version) st->bind(index++, *version);
        if (keep_by_id) st->bind(index++, nlohmann::json(std::vector<std::int64_t>(failed_ids.begin(), failed_ids.end())).dump());
        st->exec();
    } catch (const std::exception& e) {
        logger()->warn("{}: nie udało się wyczyścić listy faktur do ponowienia: {}", label, e.what());
    }
}

void log_retry_summary(std::string_view label, bool retry, std::size_t rows_fetched,
                       std::span<const std::int64_t> failed_ids) {
    if (!retry) return;
    // A retry is chosen only when an entry exists, so zero rows means that the base query no
    // longer selects those invoices.
    if (rows_fetched == 0) {
        logger()->info("{}: ponowienie: żadna faktura z listy nie pasuje już do warunku, wpisy usunięte", label);
    } else if (!failed_ids.empty()) {
        logger()->warn("{}: ponowienie: {} z {} faktur nadal nie daje się sparsować (id: {})", label,
                       failed_ids.size(), rows_fetched, fmt::join(failed_ids, ", "));
    } else {
        logger()->info("{}: ponowienie: wszystkie ponowione faktury sparsowane ({})", label, rows_fetched);
    }
}

void run_pass(const db::Pool& pool, const PassSpec& spec, std::optional<std::int64_t> version,
              const PassWrite& write) {
    const auto pass = pass_for(pool, spec.key, spec.label, version);
    if (!pass) return;
    auto rows = fetch_rows(pool, *pass, spec.base_query, spec.id_column, spec.key, version);
    // Returning before `finish` leaves the completion row and the failure list as they were, so a
    // later start can choose the pass again.
    if (!rows) {
        logger()->warn(fmt::runtime(spec.rows_error_text), spec.label, rows.error());
        return;
    }
    const bool retry = *pass == Pass::Retry;
    const bool log_lines = !spec.log_only_with_rows || !rows->empty();
    // The format comes from the spec at run time, so the compiler cannot check it: its
    // placeholders must suit the label, the row count and the pass name, in that order.
    if (log_lines) logger()->info(fmt::runtime(spec.start_text), spec.label, rows->size(), pass_text(*pass));

    std::uint32_t repaired = 0;
    std::uint32_t write_errors = 0;
    std::vector<std::int64_t> failed;
    for (const auto& row : *rows) {
        auto xml = load_xml(pool, row.id);
        if (!xml) {
            logger()->warn("{}: {}", spec.label, xml.error());
            // A failed read counts as a write error too, since the invoice was not processed and
            // must not be covered by the completion row.
            ++write_errors;
            continue;
        }
        const auto& stored = *xml;
        if (!stored) continue;  // removed since the selection
        auto result = parse_or_record(pool, spec.key, spec.label, row.id, *stored, retry, version);
        switch (result.outcome) {
            // Only recorded failures are collected, because `finish` uses these ids to decide
            // which entries to keep.
            case ParseOutcome::FailedRecorded: failed.push_back(row.id); break;
            case ParseOutcome::FailedNotRecorded: ++write_errors; break;
            case ParseOutcome::Parsed: {
                // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a Parsed outcome carries its document
                auto written = write(row.id, *result.parsed);
                // An error keeps the pass open, so `write` may be called again later for invoices
                // it has already handled. With three rows giving true, false and an error, the end
                // line gets 1 and 3, and `finish` stops at the one write error.
                if (!written) {
                    logger()->warn("{}: {}", spec.label, written.error());
                    ++write_errors;
                } else if (*written) {
                    ++repaired;
                }
                break;
            }
        }
    }
    if (log_lines) logger()->info(fmt::runtime(spec.end_text), spec.label, repaired, rows->size());
    log_retry_summary(spec.label, retry, rows->size(), failed);
    finish(pool, spec.key, spec.label, write_errors, version, failed);
}

}  // namespace fakton::startup_fixups
