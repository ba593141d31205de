/*
 * Runs two kinds of rate filling against the local database, with the slow requests to NBP kept
 * apart from the database work. The pass first fills the drafts that owe a rate, then copies the
 * foreign-currency invoices without one into memory, and fetches and stores their rates one at a
 * time. The environment generation read at the start ties the selected ids to one database, and a
 * changed value ends the pass. A failure on one row is logged and the loop goes on. The loop
 * function runs the whole pass once and afterwards repeats the draft part alone.
 */
#include "background/nbp_backfill.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "commands/invoices/nbp.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {


// Each column keeps its own result, so an unreadable value costs one invoice and not the whole
// listing.
struct Row {
    util::Result<std::int64_t> id;
    util::Result<std::string> currency_code;
    util::Result<std::string> issue_date;
};

// Checks the stored type before reading, because SQLite converts silently: the text 'abc' read as
// an integer would come back as 0 and pass for a real value.
template <class T>
util::Result<T> read_column(SQLite::Statement& query, int index) {
    auto column = query.getColumn(index);
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (column.getType() != SQLITE_INTEGER) return std::unexpected("wartość nie jest liczbą całkowitą");
        return column.getInt64();
    } else {
        if (column.getType() != SQLITE_TEXT) return std::unexpected("wartość nie jest tekstem");
        return column.getString();
    }
}

// Drafts saved while NBP could not be reached owe a rate (the exchange rate, or the VAT's);
// each is filled as finalisation would fill it. Ends at a stop or an environment switch.
void fill_missing_exchange_rates(app_state::AppState& state, const Stop& stop, std::uint64_t generation) {
    auto logger = util::log::get("app_lib::background::nbp_backfill");
    util::Result<std::vector<commands::invoices::DraftOwingRate>> drafts = std::unexpected(std::string());
    {
        // The inner block ends the hold before the loop, whose fetches may take long.
        auto hold = state.db_hold();
        drafts = commands::invoices::drafts_missing_exchange_rates(*hold);
    }
    if (!drafts) {
        logger->warn("NBP backfill: failed to query drafts without an exchange rate: {}", drafts.error());
        return;
    }
    for (const auto& draft : *drafts) {
        if (stop.requested() || state.environment_generation.load() != generation) return;
        const db::Pool pool = state.db();
        auto filled = commands::invoices::fill_missing_exchange_rate(pool, state.nbp, draft.company_id, draft.invoice_id);
        if (!filled)
            logger->warn("NBP backfill: exchange rate of draft {} not filled: {}", draft.invoice_id, filled.error());
        if (stop.sleep(nbp_backfill_pause)) return;
    }
}

}  // namespace

void run_nbp_backfill(app_state::AppState& state, const Stop& stop) {
    auto logger = util::log::get("app_lib::background::nbp_backfill");
    if (stop.sleep(nbp_backfill_delay)) return;

    // The pool is held only while the database is touched, never across a fetch: an
    // environment switch then waits for one statement, not for an unreachable NBP. A switch
    // ends the pass, since the selected ids belong to the database left behind.
    const std::uint64_t generation = state.environment_generation.load();
    fill_missing_exchange_rates(state, stop, generation);
    if (stop.requested() || state.environment_generation.load() != generation) return;
    std::vector<Row> rows;
    try {
        auto hold = state.db_hold();
        auto conn = hold->acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // Rows are copied out in full here, so neither the statement nor the connection outlives
        // this block.
        auto query = (*conn)->prepare(
            "SELECT id, currency_code, issue_date FROM invoices WHERE currency_code != 'PLN' AND nbp_rate IS NULL "
            "AND issue_date IS NOT NULL");
        while (query->executeStep())
            rows.push_back({read_column<std::int64_t>(*query, 0), read_column<std::string>(*query, 1),
                            read_column<std::string>(*query, 2)});
    } catch (const std::exception& e) {
        logger->warn("NBP backfill: failed to query invoices: {}", e.what());
        return;
    }
    if (rows.empty()) return;

    logger->info("NBP backfill: {} invoices need rates", rows.size());
    std::uint32_t stored = 0;
    for (const auto& row : rows) {
        if (stop.requested()) {
            logger->info("NBP backfill: stopped after {} rates", stored);
            return;
        }
        if (!row.id) {
            // These skips also pass over the pause at the end of the loop, since no request was
            // made for the row.
            logger->warn("NBP backfill: skipping row with unreadable id: {}", row.id.error());
            continue;
        }
        if (!row.currency_code) {
            logger->warn("NBP backfill: skipping invoice {}, bad currency_code: {}", *row.id, row.currency_code.error());
            continue;
        }
        if (!row.issue_date) {
            logger->warn("NBP backfill: skipping invoice {}, bad issue_date: {}", *row.id, row.issue_date.error());
            continue;
        }
        auto rate = state.nbp.fetch(*row.currency_code, *row.issue_date, stop.token());
        if (!rate) {
            logger->warn("NBP backfill: failed to fetch rate for invoice {} ({} {}): {}", *row.id, *row.currency_code,
                         *row.issue_date, rate.error());
        } else {
            // The hold is taken before the generation is compared, so the environment cannot
            // change between the check and the write. In the other order the rate could land on an
            // unrelated invoice with the same id.
            auto hold = state.db_hold();
            if (state.environment_generation.load() != generation) {
                logger->info("NBP backfill: environment switched — stopped after {} rates", stored);
                return;
            }
            const nbp::NbpConditionParam id{*row.id};
            // The target takes the invoice only while it still has no rate, so a rate stored
            // during the fetch is kept. Such a row gives 0 updated rows and is neither counted nor
            // logged as a failure.
            auto updated =
                nbp::store_invoice_nbp_rate(*hold, nbp::NbpRateTarget::IdWithoutRate, *rate, std::span(&id, 1));
            if (!updated)
                logger->warn("NBP backfill: failed to update invoice {}: {}", *row.id, updated.error());
            else if (*updated == 1)
                ++stored;
        }
        if (stop.sleep(nbp_backfill_pause)) {
            logger->info("NBP backfill: stopped after {} rates", stored);
            return;
        }
    }
    logger->info("NBP backfill: completed — {}/{} rates populated", stored, rows.size());
}

// Each later round reads the generation anew: a switch ends the round in progress, and the next
// one works on the database then in use.
void run_nbp_backfill_loop(app_state::AppState& state, const Stop& stop, std::chrono::milliseconds interval) {
    run_nbp_backfill(state, stop);
    while (!stop.sleep(interval)) fill_missing_exchange_rates(state, stop, state.environment_generation.load());
}

}  // namespace fakton::background
