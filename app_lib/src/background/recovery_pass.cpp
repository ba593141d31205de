/*
 * Finds invoices left in 'sending' by a send that broke off and settles them company by company
 * under the company's lease. Received ones go back to 'local', while issued ones stay in 'sending'
 * and are handed to the resend service, unless a blocker stops the company. Each run fills a
 * report in which unfinished companies and a failed listing mean that another run is worthwhile.
 * The retry loop merges such runs, logs the result and announces it, provided the environment is
 * still the one it started in. The periodic task repeats this and follows it with the pass over
 * 'pending' invoices.
 */
#include "background/recovery_pass.hpp"

#include <algorithm>
#include <map>

#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "background/companies.hpp"
#include "background/pending_pass.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

std::shared_ptr<fakton::util::log::Logger> recovery_pass_logger() {
    return util::log::get("app_lib::daemon::recovery");
}

// Renders an outcome for the log. Doubled braces are literal ones in fmt, so a Sent with status
// "accepted" reads: Sent { ksef_status: "accepted" }. The last branch takes StateUnknown, and a
// new alternative without an error field would fail to compile there.
std::string outcome_text(const ResendOutcome& outcome) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ResendOutcome::Sent>)
                return fmt::format("Sent {{ ksef_status: \"{}\" }}", v.ksef_status);
            else if constexpr (std::is_same_v<T, ResendOutcome::NotStarted>)
                return fmt::format("NotStarted {{ error: \"{}\" }}", v.error);
            else if constexpr (std::is_same_v<T, ResendOutcome::LeftSending>)
                return fmt::format("LeftSending {{ error: \"{}\" }}", v.error);
            else
                return fmt::format("StateUnknown {{ error: \"{}\" }}", v.error);
        },
        outcome.value);
}

std::string resent_list(const std::vector<std::pair<std::int64_t, ResendOutcome>>& resent) {
    std::vector<std::string> items;
    items.reserve(resent.size());
    for (const auto& [id, outcome] : resent) items.push_back(fmt::format("({}, {})", id, outcome_text(outcome)));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

// Builds the marks of an IN list, so that ids are bound and not written into the SQL: 3 gives "?,
// ?, ?". Zero gives an empty text, and the callers turn empty lists away beforehand.
std::string placeholders(std::size_t count) {
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
    return marks;
}

struct StuckDocument {
    std::int64_t id;
    std::int64_t company_id;
    // False for any direction other than 'issued'. Such a row goes to the reset, whose own
    // condition accepts 'received' alone.
    bool issued;
};

util::Result<std::vector<StuckDocument>> list_stuck_documents(const db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // This list is read before any lease is held, so a row may leave 'sending' before its
        // turn. The updates further down therefore test the status again.
        auto query = (*conn)->prepare(
            "SELECT id, company_id, direction FROM invoices WHERE ksef_status = 'sending' AND document_kind = "
            "'invoice' ORDER BY company_id, id");
        std::vector<StuckDocument> documents;
        while (query->executeStep())
            documents.push_back({query->getColumn(0).getInt64(), query->getColumn(1).getInt64(),
                                 query->getColumn(2).getString() == "issued"});
        return documents;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać dokumentów w stanie 'sending': {}", e.what()));
    }
}

// The note an issued invoice in 'sending' carries while the recovery settles it; whether it was
// still in 'sending'. A send path that stores anything replaces the note.
util::Result<bool> note_restart(const db::Pool& pool, std::int64_t id) {
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // The status in the condition makes the check and the write one statement. Zero changed
        // rows means that the invoice left 'sending' in the meantime, and the caller then skips
        // it.
        auto update = (*conn)->prepare(
            "UPDATE invoices SET ksef_send_error = ?, updated_at = datetime('now') WHERE id = ? AND ksef_status = "
            "'sending'");
        // The exact text matters: after a failed resend it is compared with the stored error to
        // tell whether the send path wrote anything of its own.
        update->bind(1, std::string(restart_text));
        update->bind(2, id);
        return update->exec() > 0;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The received rows of `ids` still in 'sending' back to local; how many. An issued invoice
// never goes back to draft here: KSeF may hold it.
util::Result<int> reset_interrupted(const db::Pool& pool, const std::vector<std::int64_t>& ids) {
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // Status and direction are tested again here, so an issued invoice is left alone even if
        // its id were in the list.
        auto update = (*conn)->prepare(
            "UPDATE invoices SET ksef_status = 'local', ksef_send_error = ?, updated_at = datetime('now') WHERE "
            "ksef_status = 'sending' AND direction = 'received' AND id IN (" +
            placeholders(ids.size()) + ")");
        update->bind(1, std::string(restart_text));
        // Parameter 1 is the text, so the ids start at 2: for ids 5 and 8 the bindings are 2 and
        // 3.
        int index = 2;
        for (auto id : ids) update->bind(index++, id);
        return update->exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Puts the reason after the restart note, so the text differs from the bare note. The next attempt
// writes the bare note again before it resends.
std::string not_resent_text(std::string_view reason) {
    return fmt::format("{}. Ponowna wysyłka nie ruszyła: {}", restart_text, reason);
}

// Invoices whose resend did not start stay in 'sending': KSeF may hold them from the send that
// broke off, so they must not become editable drafts. The reason is written beside them, and
void keep_sending(const db::Pool& pool, const std::vector<std::int64_t>& invoice_ids, std::string_view reason) {
    if (invoice_ids.empty()) return;
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // A row that has already left 'sending' keeps its own error text, because the status
        // condition passes over it.
        auto update = (*conn)->prepare(
            std::string("UPDATE invoices SET ksef_send_error = ?, updated_at = datetime('now') WHERE ksef_status = "
                        "'sending' AND id IN (") +
            placeholders(invoice_ids.size()) + ")");
        update->bind(1, not_resent_text(reason));
        int index = 2;
        for (auto id : invoice_ids) update->bind(index++, id);
        update->exec();
    } catch (const std::exception& e) {
        // A failed write is logged and goes no further: the status is unchanged, so the invoices
        // are still found by the next recovery.
        recovery_pass_logger()->error("Odzyskiwanie 'sending': nie udało się zapisać przyczyny przy dokumentach {}: {}",
                                      invoice_ids, e.what());
    }
}

// The reason a rate-limit answer gives; `e` itself when the text carries no retry time.
std::string reason_from_rate_limit(app_state::AppState& state, std::int64_t company_id, const std::string& error,
                                   std::uint64_t generation, bool* not_a_rate_limit) {
    using namespace ksef_send;
    // Recording the limit is part of the job here, not just reading the text: later checks of the
    // remaining limit depend on it. No value means the error is not about a limit, and Discarded
    // means that the environment changed and the limit was not kept.
    auto outcome = ksef_send::record_context_rate_limit(state, error, company_id, generation);
    if (!outcome) {
        // The flag is only ever raised here, so the caller must set it to false beforehand. A null
        // pointer is for callers that do not need the distinction.
        if (not_a_rate_limit) *not_a_rate_limit = true;
        return error;
    }
    if (std::holds_alternative<ksef_send::Discarded>(*outcome)) return std::string(environment_reason);
    return std::string(rate_limit_reason);
}


// Decides what a failed resend left behind by reading the row back, since the error alone does not
// tell whether the send path had begun to store anything. The restart note written just before the
// resend is the marker: if it is still there, nothing replaced it.
ResendOutcome failed_resend_outcome(const db::Pool& pool, std::int64_t invoice_id, const std::string& error,
                                    const std::string& reason) {
    // If the row is gone, the status stays empty and the outcome is NotStarted. The write that
    // follows then matches no row.
    std::optional<std::string> status;
    std::optional<std::string> stored_error;
    std::string read_error;
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        auto query = (*conn)->prepare("SELECT ksef_status, ksef_send_error FROM invoices WHERE id = ?");
        query->bind(1, invoice_id);
        if (query->executeStep()) {
            status = query->getColumn(0).getString();
            if (!query->getColumn(1).isNull()) stored_error = query->getColumn(1).getString();
        }
    } catch (const std::exception& e) {
        read_error = e.what();
    }
    // Without the row there is no telling which case applies. The reason is still offered to the
    // database, where it takes effect only if the invoice is in 'sending'.
    if (!read_error.empty()) {
        recovery_pass_logger()->warn(
            "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie powiodła się ({}), a stanu dokumentu "
            "nie udało się odczytać ({}); stan nieznany",
            invoice_id, error, read_error);
        keep_sending(pool, {invoice_id}, reason);
        return {ResendOutcome::StateUnknown{error}};
    }
    // The send path stored its own outcome (the restart note is gone): it says why.
    if (status == "sending" && stored_error != restart_text) {
        // A NULL error also leads here, because an empty optional is unequal to any text. The
        // stored text is left as it is, since it came from the send path and says more than the
        // reason at hand.
        recovery_pass_logger()->warn(
            "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} przerwała się po oznaczeniu 'sending' "
            "({}); dokument zostaje w 'sending' do następnego przebiegu",
            invoice_id, error);
        return {ResendOutcome::LeftSending{error}};
    }
    recovery_pass_logger()->warn(
        "Odzyskiwanie 'sending': ponowna wysyłka dokumentu {} nie ruszyła ({}), dokument zostaje w "
        "'sending' z przyczyną: {}",
        invoice_id, error, reason);
    // Reached with the restart note intact, or with a status other than 'sending'. In the second
    // case the status condition inside the call prevents the write.
    keep_sending(pool, {invoice_id}, reason);
    return {ResendOutcome::NotStarted{error}};
}

// Resends one company's issued invoices in order, while the caller keeps the lease. Conditions are
// tested again before each document, since one resend can take long enough for any of them to
// change.
void resend_loop(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                 const std::vector<std::int64_t>& issued, std::uint64_t generation, app_state::SyncLease& lease,
                 const background::BackgroundServices& services, const db::Pool& pool, RecoveryReport& report) {
    for (std::size_t i = 0; i < issued.size(); ++i) {
        // Includes the current document, which has not been handled yet: with ids 11, 12, 13 and i
        // = 2 only 13 is left.
        const std::vector<std::int64_t> rest(issued.begin() + static_cast<std::ptrdiff_t>(i), issued.end());
        std::optional<std::string_view> stop_reason;
        // This sleep returns false when it was cut short by the end of the process, the reverse of
        // the sleep on Stop used by the retry loop. The first document is not delayed.
        if (i > 0 && !state.clock().sleep_for(resend_spacing, state.ending()))
            stop_reason = "zamknięcie procesu";
        else if (state.environment_generation.load() != generation)
            stop_reason = environment_reason;
        else if (!lease.still_held())
            stop_reason = lease_reason;
        if (stop_reason) {
            recovery_pass_logger()->error(
                "Odzyskiwanie 'sending': firma {} — {}; dokumenty {} zostają w 'sending' do następnego "
                "przebiegu",
                company_id, *stop_reason, rest);
            // The report alone takes note of the remaining documents here. Their rows are not
            // written, as the lease or the environment may no longer be the one this loop started
            // with.
            report.kept_sending.insert(report.kept_sending.end(), rest.begin(), rest.end());
            return;
        }
        // Asked again on each turn because a 429 met by one document must hold back those after
        // it. Lease and environment were confirmed just above, so the reason can be written beside
        // the rest.
        if (services.nip_rate_limit_remaining && services.nip_rate_limit_remaining(state, company_id, ksef::send_groups)) {
            recovery_pass_logger()->warn(
                "Odzyskiwanie 'sending': firma {} — blokada 429 NIP-u; dokumenty {} zostają w 'sending'", company_id,
                rest);
            keep_sending(pool, rest, rate_limit_reason);
            report.kept_sending.insert(report.kept_sending.end(), rest.begin(), rest.end());
            return;
        }
        const std::int64_t invoice_id = issued[i];
        // The invoice stays 'sending' throughout: the send path asks KSeF what it holds and sends
        // the document again only when KSeF does not hold it, storing each outcome at once.
        auto still = note_restart(pool, invoice_id);
        if (!still) {
            // The rest stays in 'sending'; the notice lists them with the unfinished company.
            recovery_pass_logger()->error("Odzyskiwanie 'sending': nie udało się odczytać stanu faktur firmy {}: {}",
                                          company_id, still.error());
            // Marking the company as unfinished makes the retry loop come back to it, with a fresh
            // listing that covers the documents not reached here.
            report.unfinished_companies.push_back(company_id);
            return;
        }
        if (!*still) {
            recovery_pass_logger()->info(
                "Odzyskiwanie 'sending': dokument {} firmy {} nie jest już w 'sending'; pominięty", invoice_id,
                company_id);
            // Another path has settled this invoice since the listing, so it appears in no part of
            // the report.
            continue;
        }
        recovery_pass_logger()->info("Odzyskiwanie 'sending': rozstrzyganie wysyłki dokumentu {} firmy {}", invoice_id,
                                     company_id);
        auto result = services.recovery.resend_invoice(state, sink, generation, company_id, invoice_id);
        if (result) {
            // A resend can succeed and still carry an error, for instance a 429 met along the way.
            // It is recorded so that the next turn of the loop stops at the limit check.
            if (const auto& error = result->error) {
                auto recorded = ksef_send::record_context_rate_limit(state, *error, company_id, generation);
                if (recorded && std::holds_alternative<ksef_send::Blocked>(*recorded)) {
                    const auto left = state.rate_limit_remaining(company_id, ksef::send_groups, state.clock().now());
                    // Rounded up, so that the log does not promise an earlier end than the real
                    // one: 1200 ms left is shown as 2 s.
                    recovery_pass_logger()->warn(
                        "Odzyskiwanie 'sending': 429 przy dokumencie {} firmy {} — blokada {} s", invoice_id,
                        company_id, left ? std::chrono::ceil<std::chrono::seconds>(*left).count() : 0);
                }
            }
            // Sent means that the resend call gave a result. What KSeF decided is in the status
            // kept with it.
            report.resent.emplace_back(invoice_id, ResendOutcome{ResendOutcome::Sent{result->ksef_status}});
        } else {
            // This call also records a limit found in the error, so a 429 here stops the loop on
            // its next turn. The raw error goes into the outcome, and the shorter reason is what
            // the invoice gets.
            const std::string reason = reason_from_rate_limit(state, company_id, result.error(), generation, nullptr);
            report.resent.emplace_back(invoice_id, failed_resend_outcome(pool, invoice_id, result.error(), reason));
        }
    }
}

// Reads display data for a list of ids. The filter is a fixed piece of SQL that ends in IN, and
// the ids may be invoice or company ids, depending on it. Failures are written to the error string
// and the rows read so far are returned, so a caller must look at the string before it uses the
// result.
std::vector<app_state::RecoveredDocument> fetch_documents(const db::Pool& pool, std::string_view filter,
                                                          const std::vector<std::int64_t>& ids, std::string* error) {
    std::vector<app_state::RecoveredDocument> documents;
    // An empty list gives an empty result without a query and leaves the error string untouched.
    if (ids.empty()) return documents;
    try {
        auto conn = pool.acquire();
        if (!conn) throw std::runtime_error(conn.error());
        // With the filter "i.id IN" and two ids the condition becomes "i.id IN (?, ?)". The inner
        // join leaves out an invoice whose company has no row in company_config.
        auto query = (*conn)->prepare(
            "SELECT i.id, i.invoice_number, i.ksef_status, i.company_id, cc.company_name FROM invoices i JOIN "
            "company_config cc ON cc.id = i.company_id WHERE " +
            std::string(filter) + " (" + placeholders(ids.size()) + ") ORDER BY i.id");
        int index = 1;
        for (auto id : ids) query->bind(index++, id);
        while (query->executeStep())
            documents.push_back({query->getColumn(0).getInt64(), query->getColumn(1).getString(),
                                 query->getColumn(2).getString(), query->getColumn(3).getInt64(),
                                 query->getColumn(4).getString()});
    } catch (const std::exception& e) {
        *error = e.what();
    }
    return documents;
}

std::vector<app_state::RecoveredDocument> id_only(const std::vector<std::int64_t>& ids) {
    std::vector<app_state::RecoveredDocument> documents;
    documents.reserve(ids.size());
    for (auto id : ids) documents.push_back({id, "#" + std::to_string(id), "unknown", 0, ""});
    return documents;
}

// Publishes the result of a recovery for the user, both parked in the state and sent as an event.
// The generation is the one read before the recovery began, so a switch at any time since then
// drops the notice.
void announce(app_state::AppState& state, core_events::EventSink& sink, const RecoveryReport& report,
              std::uint64_t generation) {
    auto skipped = [&] {
        recovery_pass_logger()->warn(
            "Powiadomienie o odzyskiwaniu 'sending' pominięte: w trakcie przebiegu zmieniono środowisko "
            "(wysłane ponownie {}, cofnięte {})",
            resent_list(report.resent), report.reverted);
    };
    const db::Pool pool = state.db();
    // Compared once the pool is in hand and again after the documents are read. The ids in the
    // report belong to the first environment and could match unrelated invoices in another.
    if (state.environment_generation.load() != generation) return skipped();
    auto payload = describe(pool, report);
    // Nothing to show means no event, which is the usual result of a periodic run.
    if (payload.resent.empty() && payload.reverted.empty() && payload.stuck.empty() && !payload.listing_failed) return;
    if (state.environment_generation.load() != generation) return skipped();
    // The JSON has to be made first, because the next line moves the payload away. Parking comes
    // before the event, so a listener that reacts by asking for the notice can already find it.
    auto json = core_events::to_payload(payload);
    state.park_sending_recovery_notice(std::move(payload));
    sink.emit(records::Event::KsefSendingRecovered, std::move(json));
}

}  // namespace

// Gives the reason why a company's invoices cannot be settled now, or nothing when the way is
// clear. The pending pass uses it too. The cheap checks come first and the login last, so a
// company already known to be blocked causes no authentication. The caller must hold the company's
// lease.
std::optional<std::string> settle_blocker(app_state::AppState& state, core_events::EventSink& sink,
                                          std::int64_t company_id, bool in_background, std::uint64_t generation,
                                          const background::BackgroundServices& services, bool settling_available) {
    const db::Pool pool = state.db();
    if (!in_background) {
        // Held after KSeF refused the login data or a right: that refusal is the reason.
        if (auto held = ksef::get_credential_error(pool, company_id); held && *held) return (*held)->message;
        // Used when no credential error is stored, and also when reading it failed.
        return std::string(not_in_background_reason);
    }
    if (state.environment_generation.load() != generation) return std::string(environment_reason);
    if (services.nip_rate_limit_remaining && services.nip_rate_limit_remaining(state, company_id, ksef::settle_groups))
        return std::string(rate_limit_reason);
    // Taken before the login, so that it describes the credentials as they stood when the attempt
    // began. Taken afterwards, it could describe ones the user had just replaced.
    const auto snapshot = ksef::credential_snapshot(pool, company_id);
    // An unset service cannot be called, so this test has to precede the login. The caller says
    // whether its own service, resending or asking, is set.
    if (!services.recovery.authenticate || !settling_available)
        return std::string("wysyłka do KSeF niedostępna w tym procesie");
    auto token = services.recovery.authenticate(state, company_id);
    // The token itself is not used here: the login serves as a test that the company can reach
    // KSeF at all.
    if (token) return std::nullopt;
    bool plain = false;
    std::string reason = reason_from_rate_limit(state, company_id, token.error(), generation, &plain);
    // A rate limit says nothing about the credentials, so only other errors are passed on. After
    // an environment switch they are not passed on either, as they concern the environment left
    // behind.
    if (plain && state.environment_generation.load() == generation)
        (void)ksef::note_credential_failure(pool, sink, company_id, token.error(), snapshot);
    return reason;
}

// Merges a later run into this report. Settled documents add up, while the open matters are
// replaced, since the later run has looked at them again: companies 3 and 5 unfinished, then a
// rerun that leaves 5, gives just 5. The interrupted flag is not touched.
void RecoveryReport::absorb(RecoveryReport other) {
    for (auto& entry : other.resent) resent.push_back(std::move(entry));
    reverted.insert(reverted.end(), other.reverted.begin(), other.reverted.end());
    kept_sending.insert(kept_sending.end(), other.kept_sending.begin(), other.kept_sending.end());
    unfinished_companies = std::move(other.unfinished_companies);
    listing_failed = other.listing_failed;
}

// One run over the stuck documents, without waiting for busy leases. A company whose lease or
// database write fails is listed as unfinished and can be tried again, while one with a blocker
// counts as done for this run and has its documents kept in 'sending'.
RecoveryReport recover_sending_documents(app_state::AppState& state, core_events::EventSink& sink,
                                         const std::optional<std::vector<std::int64_t>>& only_companies,
                                         const background::BackgroundServices& services, bool asked_for) {
    RecoveryReport report;
    const std::uint64_t generation = state.environment_generation.load();
    const db::Pool pool = state.db();
    auto stuck = list_stuck_documents(pool);
    auto companies = stuck ? background::list_background_companies(pool)
                           : util::Result<std::vector<background::BackgroundCompany>>(std::unexpected(stuck.error()));
    if (!companies) {
        recovery_pass_logger()->error("Odzyskiwanie wysyłek przerwane: {}", companies.error());
        report.listing_failed = true;
        // Keeps the narrowed selection for the next try. Without a selection the list stays empty,
        // and the listing failure alone asks for another full run.
        report.unfinished_companies = only_companies.value_or(std::vector<std::int64_t>{});
        return report;
    }
    std::map<std::int64_t, std::vector<StuckDocument>> by_company;
    for (const auto& document : *stuck) {
        // No selection means all companies, whereas an empty selection would leave none.
        if (only_companies && std::find(only_companies->begin(), only_companies->end(), document.company_id) ==
                                  only_companies->end())
            continue;
        by_company[document.company_id].push_back(document);
    }

    for (const auto& [company_id, documents] : by_company) {
        auto attempt = app_state::try_acquire(pool, company_id, state.lease_owner(), state.shared_clock());
        if (!attempt) {
            recovery_pass_logger()->error("Odzyskiwanie 'sending': firma {} pominięta: {}", company_id,
                                          attempt.error());
            report.unfinished_companies.push_back(company_id);
            continue;
        }
        // Another process at work on the company is an ordinary case, hence the milder log level.
        // It still counts as unfinished, because that process may be doing something other than
        // this recovery.
        if (!attempt->acquired()) {
            recovery_pass_logger()->info("Odzyskiwanie 'sending': firma {} pominięta — lease trzyma {}", company_id,
                                         attempt->holder().to_string());
            report.unfinished_companies.push_back(company_id);
            continue;
        }
        app_state::SyncLease lease = std::move(*attempt).take_lease();
        std::vector<std::int64_t> received;
        std::vector<std::int64_t> issued;
        // Received and issued documents part here because the first need only a database write,
        // while the second need KSeF.
        for (const auto& document : documents) (document.issued ? issued : received).push_back(document.id);
        // With nothing received the update is skipped and counted as a success. A failed reset
        // leaves the company's issued documents for the next try as well.
        if (auto reset = received.empty() ? util::Result<int>(0) : reset_interrupted(pool, received); !reset) {
            recovery_pass_logger()->error("Nie udało się cofnąć utkniętych faktur firmy {}: {}", company_id,
                                          reset.error());
            report.unfinished_companies.push_back(company_id);
            std::move(lease).release();
            continue;
        }
        report.reverted.insert(report.reverted.end(), received.begin(), received.end());
        // Without issued documents there is no reason to look for blockers, so no login takes
        // place.
        if (issued.empty()) {
            std::move(lease).release();
            continue;
        }
        // A request from the user counts as permission, even for a company that is not in
        // background work.
        const bool in_background = asked_for || std::any_of(companies->begin(), companies->end(),
                                                            [&](const auto& c) { return c.id == company_id; });
        if (auto reason = settle_blocker(state, sink, company_id, in_background, generation, services,
                                         static_cast<bool>(services.recovery.resend_invoice))) {
            recovery_pass_logger()->warn("Odzyskiwanie 'sending': firma {} — dokumenty {} zostają w 'sending': {}",
                                         company_id, issued, *reason);
            keep_sending(pool, issued, *reason);
            // Put among the kept documents and not the unfinished companies: a blocker such as a
            // refused login would hardly be gone within the retry window, so no rerun is asked
            // for.
            report.kept_sending.insert(report.kept_sending.end(), issued.begin(), issued.end());
            std::move(lease).release();
            continue;
        }
        resend_loop(state, sink, company_id, issued, generation, lease, services, pool, report);
        // Each way out of the loop body after the lease is taken releases it, so a company is not
        // held while the others are worked on.
        std::move(lease).release();
    }
    return report;
}

// Says nothing when the recovery had nothing to do. An interruption is logged apart from a window
// that ran out, since stopping the process is not a problem with the lease or the database.
void log_report(const RecoveryReport& report) {
    const bool open = report.listing_failed || !report.unfinished_companies.empty();
    if (!report.resent.empty() || !report.reverted.empty() || !report.kept_sending.empty() || open)
        recovery_pass_logger()->info(
            "Odzyskiwanie dokumentów w stanie 'sending': wysłane ponownie {}, cofnięte {}, zostają w "
            "'sending' {}",
            resent_list(report.resent), report.reverted, report.kept_sending);
    if (report.interrupted) {
        recovery_pass_logger()->info(
            "Odzyskiwanie dokumentów w stanie 'sending' przerwane zamknięciem procesu (firmy {}, odczyt "
            "listy nieudany: {}): dokumenty zostają w 'sending' do następnego przebiegu odzyskiwania",
            report.unfinished_companies, report.listing_failed);
    } else if (open) {
        recovery_pass_logger()->warn(
            "Odzyskiwanie dokumentów w stanie 'sending' nie skończyło się w {} s (firmy {}, odczyt listy "
            "nieudany: {}): lease zajęty albo błąd bazy, zob. wcześniejsze wpisy — dokumenty zostają w "
            "'sending' do następnego przebiegu odzyskiwania",
            recovery_rerun_window.count(), report.unfinished_companies, report.listing_failed);
    }
}

// Turns the error string of the reader into a result, so a partly read list is not handed out as
// complete.
util::Result<std::vector<app_state::RecoveredDocument>> documents_by_id(const db::Pool& pool,
                                                                        const std::vector<std::int64_t>& ids) {
    std::string error;
    auto documents = fetch_documents(pool, "i.id IN", ids, &error);
    if (!error.empty()) return std::unexpected(error);
    return documents;
}

// Builds the user's notice from a report by sorting the outcomes into resent, reverted and stuck.
// The database supplies numbers and company names, and if it fails the notice falls back to bare
// ids instead of being lost.
app_state::SendingRecoveredPayload describe(const db::Pool& pool, const RecoveryReport& report) {
    std::vector<std::int64_t> sent;
    std::vector<std::int64_t> back = report.reverted;
    std::vector<std::int64_t> left = report.kept_sending;
    bool unknown = false;
    for (const auto& [id, outcome] : report.resent) {
        std::visit(
            [&, id = id](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, ResendOutcome::Sent>) sent.push_back(id);
                if constexpr (std::is_same_v<T, ResendOutcome::NotStarted>) left.push_back(id);
                if constexpr (std::is_same_v<T, ResendOutcome::LeftSending>) left.push_back(id);
                // An unknown state fits none of the three lists, so it is shown through the
                // listing flag below.
                if constexpr (std::is_same_v<T, ResendOutcome::StateUnknown>) unknown = true;
            },
            outcome.value);
    }
    // The order matters for the fallback, which keeps the order of the ids. The queries sort on
    // their own.
    std::sort(back.begin(), back.end());
    std::sort(left.begin(), left.end());
    // After an interruption the unfinished companies are left out of the notice: their documents
    // simply wait for the next recovery.
    const std::vector<std::int64_t> companies =
        report.interrupted ? std::vector<std::int64_t>{} : report.unfinished_companies;
    app_state::SendingRecoveredPayload payload;
    payload.listing_failed = (report.listing_failed && !report.interrupted) || unknown;

    std::string error;
    // The reads share one error string, and the first failure skips those that follow.
    payload.resent = fetch_documents(pool, "i.id IN", sent, &error);
    if (error.empty()) payload.reverted = fetch_documents(pool, "i.id IN", back, &error);
    // The ids bound here are those of companies. For an unfinished company the report has no list
    // of documents, so its current ones in 'sending' are looked up.
    if (error.empty())
        payload.stuck = fetch_documents(
            pool, "i.ksef_status = 'sending' AND i.document_kind = 'invoice' AND i.company_id IN", companies, &error);
    if (error.empty()) {
        auto left_documents = fetch_documents(pool, "i.id IN", left, &error);
        payload.stuck.insert(payload.stuck.end(), left_documents.begin(), left_documents.end());
    }
    if (!error.empty()) {
        recovery_pass_logger()->warn(
            "Powiadomienie o odzyskiwaniu 'sending' bez numerów dokumentów: odczyt nie powiódł się: {}", error);
        // All three lists are rebuilt, including any that were read successfully, so the notice
        // does not mix full and partial entries.
        payload.resent = id_only(sent);
        payload.reverted = id_only(back);
        payload.stuck = id_only(left);
        // The documents of unfinished companies were to come from the failed query and their ids
        // are not known here. The flag tells the user that the list is incomplete.
        if (!companies.empty()) payload.listing_failed = true;
    }
    return payload;
}

// Repeats the recovery while something is left open, which mostly means waiting for another
// holder's lease to end. The generation is read before the first run and used for the
// announcement, so a switch between two runs is noticed too.
void recover_with_retry(app_state::AppState& state, core_events::EventSink& sink, const background::Stop& stop,
                        const background::BackgroundServices& services) {
    const std::uint64_t generation = state.environment_generation.load();
    const auto started = state.clock().steady_now();
    RecoveryReport report = recover_sending_documents(state, sink, std::nullopt, services);
    // The steady clock keeps the window right when the system time is changed. The time is tested
    // before the wait, so the last rerun may begin shortly after the window has ended.
    while ((report.listing_failed || !report.unfinished_companies.empty()) &&
           state.clock().steady_now() - started < recovery_rerun_window) {
        if (stop.sleep(recovery_rerun_wait)) {
            // The report still lists the unfinished companies, and this flag changes how the log
            // and the notice present them.
            report.interrupted = true;
            break;
        }
        std::optional<std::vector<std::int64_t>> only;
        // Only the unfinished companies are run again. If the listing failed before any company
        // was known, the selection stays empty and the next run takes them all.
        if (!report.unfinished_companies.empty()) only = report.unfinished_companies;
        report.absorb(recover_sending_documents(state, sink, only, services));
    }
    log_report(report);
    announce(state, sink, report, generation);
}

// Makes a single attempt without the retry window, since someone is waiting for the answer. A
// company whose lease is taken comes back as unfinished in the report.
RecoveryReport recover_company_on_request(app_state::AppState& state, core_events::EventSink& sink,
                                          std::int64_t company_id, const background::BackgroundServices& services) {
    const std::uint64_t generation = state.environment_generation.load();
    RecoveryReport report =
        recover_sending_documents(state, sink, std::vector<std::int64_t>{company_id}, services, true);
    log_report(report);
    announce(state, sink, report, generation);
    return report;
}

void run_sending_recovery(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                          const background::Stop& stop, std::chrono::seconds interval,
                          const background::BackgroundServices& services) {
    // The first round starts at once and the interval is waited out afterwards, so documents
    // broken off by the previous run of the program do not wait for it. The two passes run one
    // after the other, and the first has released its leases by the time the second asks for them.
    do {
        recover_with_retry(*state, sink, stop, services);
        // Then the invoices KSeF was still processing: one question each per pass.
        if (!stop.requested()) (void)settle_pending_sends(*state, sink, stop, services);
    } while (!stop.sleep(interval));
}

}  // namespace fakton::background
