/*
 * Takes a process from a data directory to a ready AppState, and writes the database's closing
 * checkpoint at exit. prepare opens the pool, moves queued corrections without their original
 * invoice back to draft, reads the active company and then builds the state. The corrections are
 * handled before any state exists, so their notices travel as a return value and are parked in it
 * last. checkpoint_database_on_exit receives that state, or null when the start did not get so
 * far. log_display_env stands apart and reads just the environment.
 */
#include "startup_fixups/prepare.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/invoices/finalize.hpp"
#include "db/pool.hpp"
#include "startup_fixups/fixups.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::startup_fixups {
namespace {

// The type stays text until the loop parses it, so one unknown value costs that row and not the
// whole reading.
struct QueuedRow {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string invoice_number;
    std::string invoice_type;
};

// The variable's text when it is set to something other than blanks.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer. The
    // copy is returned untrimmed.
    std::string text(value);
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

// Returns the documents actually moved back to draft, for the notices. If the queue cannot be read
// the list is empty and the start goes on.
std::vector<ksef::ReturnedToDraft> return_unlinked_queued_corrections(const db::Pool& pool) {
    auto logger = util::log::get("app_lib::db::maintenance");
    std::vector<QueuedRow> queued;
    auto conn = pool.acquire();
    if (!conn) {
        logger->error("{}: nie udało się odczytać kolejki: {}", kQueueCheckLabel, conn.error());
        return {};
    }
    try {
        auto st = (*conn)->prepare(
            "SELECT id, company_id, invoice_number, invoice_type FROM invoices WHERE ksef_status = 'ready_to_send' "
            "AND direction = 'issued' AND document_kind = 'invoice' ORDER BY id");
        while (st->executeStep())
            queued.push_back({st->getColumn(0).getInt64(), st->getColumn(1).getInt64(), st->getColumn(2).getString(),
                              st->getColumn(3).getString()});
    } catch (const std::exception& error) {
        logger->error("{}: nie udało się odczytać kolejki: {}", kQueueCheckLabel, error.what());
        return {};
    }

    std::vector<ksef::ReturnedToDraft> returned;
    for (const auto& row : queued) {
        auto type = records::parse_enum<records::InvoiceType>(row.invoice_type);
        if (!type) {
            logger->warn("{}: faktura id={} pominięta: {}", kQueueCheckLabel, row.id, type.error());
            continue;
        }
        auto check = commands::invoices::ensure_correction_has_original(pool, row.id, row.invoice_number, *type,
                                                                        records::Direction::issued);
        using Outcome = commands::invoices::CorrectionOriginalCheck::Outcome;
        // Tested before passes(), because a check that could not be carried out says nothing about
        // the document: it stays in the queue.
        if (check.outcome == Outcome::CheckFailed) {
            logger->warn("{}: faktura id={} pominięta: {}", kQueueCheckLabel, row.id, check.message);
            continue;
        }
        if (check.passes()) continue;
        try {
            // The status is tested again in the WHERE. A document that left the queue after the
            // reading above matches no row, exec gives 0, and it is neither changed nor reported.
            // The check's message is stored as the send error and repeated in the notice.
            auto st = (*conn)->prepare(
                "UPDATE invoices SET ksef_status = 'draft', ksef_send_error = ?, updated_at = datetime('now') "
                "WHERE id = ? AND company_id = ? AND ksef_status = 'ready_to_send'");
            st->bind(1, check.message);
            st->bind(2, row.id);
            st->bind(3, row.company_id);
            if (st->exec() == 0) continue;
        } catch (const std::exception& error) {
            const auto text = util::log_and_err("Nie udało się cofnąć dokumentu z kolejki do szkicu", error.what());
            logger->warn("{}: faktura id={}: {}", kQueueCheckLabel, row.id, text);
            continue;
        }
        logger->warn("{}: korekta {} (id={}) bez faktury korygowanej wróciła do szkicu", kQueueCheckLabel,
                     row.invoice_number, row.id);
        returned.push_back({row.id, row.invoice_number, check.message});
    }
    return returned;
}

util::Result<std::shared_ptr<app_state::AppState>> prepare(std::filesystem::path data_dir,
                                                           std::string_view process_name,
                                                           records::KsefEnvironment environment) {
    // The environment opener: the pool, then the start-up data fix-ups.
    auto pool = startup_fixups::open_environment_pool(data_dir, environment);
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto returned = return_unlinked_queued_corrections(*pool);
    auto company = app_state::preferences::read_active_company_id(*pool);
    // data_dir is moved into the state here, so this has to stay its last use; the opener above
    // needed it first.
    auto state = app_state::AppState::with_process_name(
        app_state::AppState::create(*pool, environment, std::move(data_dir), company), std::string(process_name));
    // The state takes over the list, which was collected when there was nowhere yet to show it.
    state->park_queue_returned_notices(std::move(returned));
    return std::shared_ptr<app_state::AppState>(std::move(state));
}

void checkpoint_database_on_exit(const std::shared_ptr<app_state::AppState>& state) {
    // An exit can come before prepare has delivered a state. Then there is no pool to checkpoint,
    // and the log says so.
    if (!state) {
        util::log::get("app_lib::startup")
            ->warn("Wyjście bez checkpointu WAL: brak AppState (start nie doszedł do bazy)");
        return;
    }
    state->checkpoint_active_pool("GUI, wyjście", std::chrono::seconds(5));
}

void log_display_env() {
    auto logger = util::log::get("app_lib::linux_display");
    // With info messages off nothing would be written, so the variables are not read either.
    if (!logger->should_log(spdlog::level::info)) return;
    const auto session_type = env_value("XDG_SESSION_TYPE");
    // XDG_SESSION_TYPE wins: with x11 there and WAYLAND_DISPLAY set the session is x11.
    // WAYLAND_DISPLAY counts just when the first is unset or blank.
    const std::string session = session_type ? *session_type : env_value("WAYLAND_DISPLAY") ? "wayland" : "nieznana";
    // A backend already forced is reported first, so the advice to try GDK_BACKEND=x11 appears
    // just for Wayland sessions that have not set one.
    if (auto backend = env_value("GDK_BACKEND")) {
        logger->info("Sesja graficzna: {}, GDK_BACKEND={} (wymuszony)", session, *backend);
    } else if (util::text_util::equals_ignore_ascii_case(session, "wayland")) {
        logger->info(
            "Sesja graficzna: {}, backend GDK domyślny. Jeśli aplikacja nie wstaje, spróbuj: GDK_BACKEND=x11 fakton-app "
            "(#1106)",
            session);
    } else {
        logger->info("Sesja graficzna: {}, backend GDK domyślny", session);
    }
}

}  // namespace fakton::startup_fixups
