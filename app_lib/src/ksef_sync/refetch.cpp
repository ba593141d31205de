/*
 * Downloads one invoice from KSeF again by its number and replaces the local copy with what
 * arrives. Control runs in three stages: local checks that the invoice may be fetched, the network
 * exchange with one possible renewal of the login, and a single database transaction that rewrites
 * the invoice and its dependent rows. Nothing is written to the invoice until the reply has passed
 * its status, body, hash and parse checks. The environment generation taken at the start links the
 * first stage to the last, so a switch in between is noticed before the write. Events go out only
 * after the commit.
 */
#include "ksef_sync/refetch.hpp"

#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/store.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

auto refetch_logger() { return util::log::get("app_lib::commands::ksef"); }

// The one-argument bind sets SQL NULL, so a field missing from the XML clears the stored value and
// does not leave the old one or an empty string.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value) st.bind(index, *value);
    else st.bind(index);
}

// A BEGIN … COMMIT on one connection, rolled back when it ends uncommitted.
class DeferredTransaction {
public:
    // If BEGIN throws, the object was never constructed and its destructor does not run, so no
    // ROLLBACK is sent for a transaction that did not start.
    explicit DeferredTransaction(db::Connection& conn) : conn_(conn) { conn_.db().exec("BEGIN"); }
    ~DeferredTransaction() {
        if (open_) {
            try {
                conn_.db().exec("ROLLBACK");
            } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report; SQLite ends it on close
            }
        }
    }
    void commit() {
        conn_.db().exec("COMMIT");
        // Cleared only once COMMIT has returned. If COMMIT throws, open_ stays true and the
        // destructor still rolls back.
        open_ = false;
    }

private:
    // Borrowed: the connection must outlive this object, because the destructor may still send
    // ROLLBACK through it.
    db::Connection& conn_;
    bool open_ = true;
};

// The outage bookkeeping of one download: a network error or a 5xx is a failure, any other
// answer shows KSeF reachable.
void note_availability(app_state::AppState& state, const std::shared_ptr<core_events::EventSink>& sink, bool outage) {
    // With a sink the tracking helper does the bookkeeping and is given the sink for its events.
    // Without one only the counters in the state are updated.
    if (sink) {
        ksef_send::track_ksef_outage(outage, state, *sink);
        return;
    }
    if (outage)
        (void)state.record_ksef_outage_failure();
    else
        (void)state.record_ksef_success();
}

// Records a rate limit and returns the text the user should see. That is the original error when
// no outcome comes back, a message about a changed environment when the outcome is not a block,
// and otherwise the block's own message.
std::string refetch_rate_limited(app_state::AppState& state, const std::shared_ptr<core_events::EventSink>& sink,
                                 std::int64_t company_id, std::uint64_t generation, const std::string& error) {
    auto outcome = ksef_send::record_context_rate_limit(state, error, company_id, generation);
    if (!outcome) return error;
    const auto* blocked = std::get_if<ksef_send::Blocked>(&*outcome);
    if (blocked == nullptr) return "Pobieranie faktury przerwane — zmieniono środowisko";
    // The user may have switched company while the request was running; the event is then
    // withheld, but the message is still returned to the caller.
    if (sink && state.company_id() == company_id) ksef_send::emit_rate_limited(*sink, blocked->block.retry_after_secs, blocked->block.group);
    return blocked->block.message;
}

}  // namespace

util::Result<void> ksef_refetch_invoice(const std::shared_ptr<app_state::AppState>& state,
                                        const std::shared_ptr<core_events::EventSink>& sink,
                                        const std::shared_ptr<core_events::WindowEmitter>& window, std::int64_t id) {
    // 1. The company, the pool and the environment generation this command works for.
    auto company = state->require_company_id();
    if (!company) return std::unexpected(company.error());
    const std::int64_t company_id = *company;
    // Read before the pool, so a switch that happens between the two lines shows up as a mismatch
    // when the generation is compared again before the write.
    const std::uint64_t generation = state->environment_generation.load();
    const db::Pool first_pool = state->db();

    // 2. The invoice.
    std::string ksef_number;
    // A placeholder until the row is read. It is not a status the check below accepts, so it could
    // not let a refetch through.
    records::KsefStatus old_status = records::KsefStatus::draft;
    // The connection and the statement live only inside this block, so no database connection is
    // held during the network calls that follow.
    try {
        auto conn = first_pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        // The company is part of the condition, so an id that belongs to another company looks the
        // same as one that does not exist.
        auto st = (*conn)->prepare("SELECT ksef_number, ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, id);
        st->bind(2, company_id);
        if (!st->executeStep()) {
            refetch_logger()->warn("Invoice {}: not found for company_id={}", id, company_id);
            return std::unexpected("Faktura nie istnieje lub nie należy do aktywnej firmy");
        }
        // Tested before getString(), which would turn NULL into an empty string and lead to a
        // request without a number.
        if (st->getColumn(0).isNull()) {
            refetch_logger()->warn(
                "Invoice {}: ksef_number is NULL but refetch was requested (possible data inconsistency or "
                "bypassed frontend guard)",
                id);
            return std::unexpected("Ta faktura nie ma numeru KSeF — nie można jej pobrać z KSeF");
        }
        ksef_number = st->getColumn(0).getString();
        // A status code that parse_enum does not recognise stops the refetch here, before KSeF is
        // called.
        auto status = records::parse_enum<records::KsefStatus>(st->getColumn(1).getString());
        if (!status) {
            refetch_logger()->error("Invoice {}: {}", id, status.error());
            return std::unexpected(status.error());
        }
        old_status = *status;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    if (old_status != records::KsefStatus::accepted && old_status != records::KsefStatus::synced) {
        return std::unexpected(
            "Ponowne pobranie z KSeF możliwe tylko dla faktur zaakceptowanych lub zsynchronizowanych (aktualny "
            "status: " +
            std::string(records::to_code(old_status)) + ")");
    }

    // A block on downloads stops the refetch before it calls KSeF.
    if (auto blocked = ksef_send::rate_limit_block_message(*state, company_id, ksef::download_groups))
        return std::unexpected(*blocked);

    // 3-4. Session and client.
    auto token = ksef_send::ensure_authenticated(*state);
    if (!token) {
        // The rate limit is tested before the outage, because a limited login needs a recorded
        // block and is not counted as a failure to reach KSeF. Any other login error is passed on
        // as it is.
        if (ksef::KsefError::rate_limit_retry_after(token.error()))
            return std::unexpected(refetch_rate_limited(*state, sink, company_id, generation, token.error()));
        if (ksef::KsefError::is_outage_message(token.error())) note_availability(*state, sink, true);
        return std::unexpected(token.error());
    }
    // Kept now so that the expiry event further down names the environment the login was attempted
    // in, even if the user switches during the download.
    const records::KsefEnvironment environment = state->environment.get();
    auto client = ksef_send::ensure_ksef_client(*state);
    if (!client) return std::unexpected(client.error());

    // 5. The download.
    const std::string path = "/invoices/ksef/" + ksef::path_segment(ksef_number);
    auto reply = (*client)->raw_get(path, *token);
    if (!reply) {
        // No reply at all means the request failed in transport, which counts as an outage;
        // replies that carry a status are judged further down.
        note_availability(*state, sink, true);
        return std::unexpected(util::log_and_err("Błąd pobierania faktury z KSeF", reply.error().to_string()));
    }
    // The login is renewed and the request repeated once. A second 401 gets no special handling
    // and ends in the general branch for statuses outside 200–299.
    if (reply->status == 401) {
        auto renewed = ksef_send::reauth_on_401(*state);
        if (!renewed) {
            refetch_logger()->error("ksef_refetch_invoice: re-authentication after 401 failed: {}", renewed.error());
            // KSeF limiting or not answering the renewal says nothing of the login itself.
            if (ksef::KsefError::rate_limit_retry_after(renewed.error()))
                return std::unexpected(refetch_rate_limited(*state, sink, company_id, generation, renewed.error()));
            // A renewal can fail without the login being at fault. Only a failure that means
            // expiry emits the event that the login has expired; other failures are counted as an
            // outage.
            if (!ksef_send::renewal_failure_means_expiry(renewed.error())) {
                note_availability(*state, sink, true);
            } else if (sink) {
                sink->emit(records::Event::KsefAuthExpired,
                           nlohmann::json{{"environment", std::string(records::to_code(environment))},
                                          {"reason", "token_expired"}});
            }
            return std::unexpected("Ponowne uwierzytelnienie nie powiodło się podczas pobierania faktury: " +
                                   renewed.error());
        }
        // Overwrites the first reply, so every check below looks at the answer given to the
        // renewed token.
        reply = (*client)->raw_get(path, *renewed);
        if (!reply) {
            note_availability(*state, sink, true);
            return std::unexpected(util::log_and_err("Błąd pobierania faktury z KSeF po ponownym uwierzytelnieniu",
                                                     reply.error().to_string()));
        }
    }
    // A 429 blocks downloads like a 429 of the synchronisation; a 5xx counts towards an outage.
    if (reply->status == 429) {
        // The block is recorded for the invoice download group. Returning from here also skips the
        // availability note below, so a 429 is not noted there as a success.
        const auto error = ksef::KsefError::rate_limited(ksef::retry_after_secs(*reply), ksef::RateGroup::InvoiceDownload);
        refetch_logger()->warn("Invoice {} ({}): KSeF rate limited the refetch: {}", id, ksef_number,
                               error.to_string());
        return std::unexpected(refetch_rate_limited(*state, sink, company_id, generation, error.to_string()));
    }
    // Reached for every status except 429: a 503 counts as a failure, while a 200, a 404 or a
    // repeated 401 shows that KSeF answers.
    note_availability(*state, sink, reply->status >= 500);
    // KSeF answers an unknown or not yet downloadable number with 400 and its own code.
    const auto code = reply->status == 400 ? ksef::error_body_code(reply->body) : std::nullopt;
    // The parenthesis says which answer it was: the status, or KSeF's own code with a 400.
    const std::string answer = code ? std::to_string(code.value_or(0)) : std::string("404");
    // An empty code compares unequal to both known codes, so a 400 whose body gives no code falls
    // through to the general error further down.
    if (reply->status == 404 || code == ksef::invoice_not_found_code) {
        refetch_logger()->warn("Invoice {} ({}): KSeF returned {}{} — invoice not found in KSeF", id, ksef_number,
                               code ? "code " : "", answer);
        return std::unexpected("Faktura " + ksef_number + " nie została znaleziona w KSeF (" +
                               (code ? "kod " : "") + answer + ")");
    }
    // Kept apart from "not found" because this state passes: the user is told to try again in a
    // few minutes.
    if (code == ksef::invoice_not_yet_available_code) {
        refetch_logger()->warn("Invoice {} ({}): KSeF returned code {} — invoice not yet available", id, ksef_number,
                               answer);
        return std::unexpected("Faktura " + ksef_number +
                               " nie jest jeszcze dostępna do pobrania w KSeF. Spróbuj ponownie za kilka minut.");
    }
    if (reply->status < 200 || reply->status > 299) {
        // A copy for the log alone; when the body could not be read, a placeholder takes its place
        // so that the log line does not show a partial body as if it were whole.
        std::string body = reply->body;
        if (const auto& body_error = reply->body_error) {
            refetch_logger()->warn("Invoice {} ({}): KSeF returned {} and body could not be read: {}", id, ksef_number,
                                   reply->status, *body_error);
            body = "<body unreadable: " + *body_error + ">";
        }
        const std::string status = util::http_status_text(reply->status);
        refetch_logger()->error("Invoice {} ({}): KSeF GET returned {}: {}", id, ksef_number, status,
                                util::excerpt_for_log(body));
        // The user reads KSeF's description, never the raw body (a proxy's HTML page, JSON).
        const std::string said = ksef::error_from_reply(reply->status, reply->body).message;
        // The description is added only when the status text does not already end with it. If the
        // status read "503 Service Unavailable" and the description "Service Unavailable", the
        // words would appear once. An empty description adds nothing, since every string ends with
        // an empty one.
        return std::unexpected("KSeF zwróciło błąd " + status + (status.ends_with(said) ? "" : ": " + said));
    }
    // A reply can have a 2xx status and still have broken off while its body was read, and such a
    // body must not reach the parser.
    if (const auto& body_error = reply->body_error)
        return std::unexpected(util::log_and_err("Błąd odczytu XML z KSeF", *body_error));
    // Runs before parsing, because damaged XML may still be well formed and would then replace
    // good data with altered values.
    if (auto mismatch = ksef::document_hash_mismatch(*reply)) {
        refetch_logger()->error("Invoice {} ({}): the download arrived damaged: {}", id, ksef_number, *mismatch);
        return std::unexpected("Faktura " + ksef_number +
                               " dotarła z KSeF uszkodzona (jej skrót nie zgadza się ze skrótem podanym przez "
                               "KSeF). Nic nie zapisano — spróbuj ponownie.");
    }
    const std::string xml = reply->body;

    // 6. Parse before anything is written.
    auto parsed = invoice_xml::parse_fa3_xml(xml);
    // A document that does not parse returns here, before the transaction opens, so the stored
    // invoice keeps its old content.
    if (!parsed) {
        refetch_logger()->error("Invoice {} ({}): XML parse failed: {}", id, ksef_number, parsed.error());
        return std::unexpected("Błąd parsowania XML faktury: " + parsed.error());
    }

    // 7-9. One transaction on the current pool. The generation is compared inside it, and the
    // row must still carry the KSeF number read at step 2, so a switch of environment can never
    // make this write land on another database's invoice with the same id.
    const db::Pool pool = state->db();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się rozpocząć transakcji", conn.error()));
    // An optional, so that a failing BEGIN can be caught with its own message while the
    // transaction outlives that try block. It is declared after conn and is therefore destroyed
    // first: every early return below rolls back while the connection is still held.
    std::optional<DeferredTransaction> tx;
    try {
        tx.emplace(**conn);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się rozpocząć transakcji", e.what()));
    }
    const std::string gone = "Faktura nie istnieje lub środowisko zmieniło się podczas operacji";
    try {
        // Without this comparison the pool just fetched could belong to a different environment
        // from the one the invoice was read from.
        if (state->environment_generation.load() != generation) {
            refetch_logger()->error("Invoice {}: environment switched during the refetch — nothing written", id);
            return std::unexpected(gone);
        }
        // Beyond the parsed fields, the row becomes 'synced' whatever it was before, loses any old
        // send error and is marked unread.
        auto st = (*conn)->prepare(
            "UPDATE invoices SET xml_content = ?, invoice_number = ?, issue_date = ?, sale_date = ?, due_date = ?, "
            "currency_code = ?, net_total = ?, vat_total = ?, gross_total = ?, payment_method = ?, ksef_status = "
            "'synced', ksef_send_error = NULL, is_read = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ? AND "
            "ksef_number = ?");
        st->bind(1, xml);
        st->bind(2, parsed->invoice_number);
        st->bind(3, parsed->issue_date);
        bind_opt(*st, 4, parsed->sale_date);
        bind_opt(*st, 5, parsed->due_date);
        st->bind(6, parsed->currency_code);
        st->bind(7, parsed->net_total);
        st->bind(8, parsed->vat_total);
        st->bind(9, parsed->gross_total);
        bind_opt(*st, 10, parsed->payment_method);
        st->bind(11, id);
        st->bind(12, company_id);
        st->bind(13, ksef_number);
        // The number of changed rows is the only sign that the invoice vanished or now carries
        // another KSeF number; the statement itself succeeds in that case.
        if (st->exec() == 0) {
            refetch_logger()->error(
                "Invoice {}: UPDATE matched 0 rows (company_id={}) — invoice may have been deleted or "
                "environment switched mid-operation",
                id, company_id);
            return std::unexpected(gone);
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zaktualizować faktury", e.what()));
    }
    // The parser and the database layer have separate types for an adjustment, so the fields are
    // copied over one by one. The store call takes this same connection and so belongs to the
    // transaction.
    std::vector<db::models::PaymentAdjustment> adjustments;
    for (const auto& a : parsed->payment_adjustments)
        adjustments.push_back({.kind = a.kind, .amount = a.amount, .reason = a.reason, .origin = a.origin});
    if (auto stored = db::payment_adjustments::store_parsed(**conn, id, adjustments, parsed->amount_due); !stored)
        return std::unexpected(stored.error());
    // The old lines go before the new ones are inserted; otherwise an invoice with 3 lines would
    // have 6 after a refetch. A failed insert rolls the deletion back as well.
    try {
        auto del = (*conn)->prepare("DELETE FROM invoice_line_items WHERE invoice_id = ?");
        del->bind(1, id);
        del->exec();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się usunąć pozycji faktury", e.what()));
    }
    if (auto lines = insert_line_items(**conn, id, *parsed); !lines) return std::unexpected(lines.error());
    // Replaced in the same way as the line items: delete, then insert, within the one transaction.
    try {
        auto del = (*conn)->prepare("DELETE FROM invoice_vat_summary WHERE invoice_id = ?");
        del->bind(1, id);
        del->exec();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się usunąć podsumowania VAT", e.what()));
    }
    if (auto rows = insert_vat_summary(**conn, id, *parsed); !rows) return std::unexpected(rows.error());
    // Accounts are replaced only when the document brings some. An XML without any leaves the
    // local rows alone, unlike the lines and the VAT summary, which are cleared in every case.
    if (!parsed->bank_accounts.empty()) {
        try {
            auto del = (*conn)->prepare("DELETE FROM invoice_bank_accounts WHERE invoice_id = ?");
            del->bind(1, id);
            del->exec();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się usunąć rachunków bankowych faktury", e.what()));
        }
        try {
            // The position in the XML becomes display_order, counted from zero, so two accounts
            // get 0 and 1.
            for (std::size_t order = 0; order < parsed->bank_accounts.size(); ++order) {
                const auto& account = parsed->bank_accounts[order];
                auto st = (*conn)->prepare(
                    "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, account_name, "
                    "account_number, iban, swift, bank_name, opis_rachunku, currency_code) VALUES (?, ?, NULL, NULL, ?, "
                    "NULL, ?, ?, ?, NULL)");
                st->bind(1, id);
                st->bind(2, static_cast<std::int64_t>(order));
                st->bind(3, account.account_number);
                // Parameter numbers count only the question marks and not the NULL literals
                // between them: swift is the seventh column but the fourth parameter.
                bind_opt(*st, 4, account.swift);
                bind_opt(*st, 5, account.bank_name);
                bind_opt(*st, 6, account.opis_rachunku);
                st->exec();
            }
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się zapisać rachunku bankowego faktury", e.what()));
        }
    } else {
        // The count serves only the warning, yet it runs inside the transaction, so a failure here
        // returns early and undoes the whole refetch.
        try {
            auto st = (*conn)->prepare("SELECT COUNT(*) FROM invoice_bank_accounts WHERE invoice_id = ?");
            st->bind(1, id);
            st->executeStep();
            const auto kept = st->getColumn(0).getInt64();
            if (kept > 0) {
                refetch_logger()->warn(
                    "Invoice {}: refetched XML has zero <RachunekBankowy> blocks but {} row(s) exist locally "
                    "— keeping existing rows rather than wiping",
                    id, kept);
            }
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Nie udało się policzyć rachunków faktury", e.what()));
        }
    }
    try {
        // Until this succeeds nothing is visible to other connections; if it throws, the return
        // destroys tx, which rolls back.
        tx->commit();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zatwierdzić transakcji", e.what()));
    }

    // 10. After the commit.
    if (sink) {
        // Sent after the commit, so a listener that reads the invoice in response finds the new
        // data. The old status comes from the first read and may already be synced, in which case
        // the event reports synced to synced.
        ksef::InvoiceStatusChangedPayload changed{.invoice_id = id,
                                                  .old_status = old_status,
                                                  .new_status = records::KsefStatus::synced,
                                                  .ksef_number = ksef_number,
                                                  .ksef_reference_number = std::nullopt,
                                                  .ksef_send_error = std::nullopt};
        sink->emit(records::Event::InvoiceStatusChanged, core_events::to_payload(changed));
    }
    // The window is checked separately from the sink, so either may be absent. A failed emit is
    // only logged, because the data is already committed and returning an error would wrongly tell
    // the user that the refetch failed.
    if (window) {
        auto sent = window->emit_to_all(
            "invoice:read-status-changed",
            core_events::to_payload(ksef::InvoiceReadStatusChangedPayload{.invoice_id = id, .new_is_read = false}));
        if (!sent)
            refetch_logger()->warn("Failed to emit invoice:read-status-changed after refetch of invoice {}: {}", id,
                                   sent.error());
    }
    refetch_logger()->info("Invoice {} ({}) force-refetched from KSeF", id, ksef_number);
    return {};
}

}  // namespace fakton::ksef_sync
