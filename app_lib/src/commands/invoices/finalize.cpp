/*
 * Moves an issued invoice from draft to ready_to_send and back, and runs the same checks without
 * the move for callers that only want the verdict. A finalise command goes through
 * run_status_command to prepare_document, which first tries to fill a missing exchange rate and
 * then enters finalize_steps, where the checks and the move are made. The checks read the stored
 * rows, so a filled rate counts only once it is in the database. The final status change is an
 * UPDATE conditional on the old status, which settles races with other operations. The status
 * event goes out only after the core has reported success.
 */
#include "commands/invoices/finalize.hpp"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>
#include <SQLiteCpp/Statement.h>

#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/invoices/read.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/models/company_payloads.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "invoice_xml/builder.hpp"
#include "ksef/types.hpp"
#include "app_state/app_state.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

constexpr const char* kFinalizeLogTarget = "app_lib::commands::invoices::finalize";
// Refusals and unreadable kinds met by the pro-forma guard are logged under this target, apart
// from the other messages of finalising.
constexpr const char* kProformaLogTarget = "app_lib::commands::proformas";
constexpr const char* kFinalizeNotFound = "Faktura nie istnieje lub nie należy do aktywnej firmy";
// Serves two cases: a draft about to be sent that is no longer a draft when loaded, and a
// conditional UPDATE that found no row in the expected status.
constexpr const char* kStatusChanged = "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie";

std::shared_ptr<fakton::util::log::Logger> finalize_logger() { return util::log::get(kFinalizeLogTarget); }

// Logs the sentence as an error and hands it back, so the caller returns exactly what the log
// holds. It is meant for failed operations; plain refusals, such as an invoice without lines, are
// returned without it.
std::string logged(std::string message) {
    finalize_logger()->error("{}", message);
    return message;
}

// The codes stay as stored text here. finalize_steps parses them one by one after the pro-forma
// guard, so an unknown code is refused with the parser's own error and not as a failed load.
struct LoadedInvoice {
    std::string ksef_status;
    std::string direction;
    std::string invoice_type;
    std::optional<std::string> contractor_name;
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
};

// The company is part of the WHERE clause, so an invoice of another company gives the same answer
// as an id that does not exist.
util::Result<LoadedInvoice> load(db::Connection& conn, std::int64_t company_id, std::int64_t invoice_id) {
    try {
        auto st = conn.prepare(
            "SELECT ksef_status, direction, invoice_type, contractor_name, invoice_number, issue_date, currency_code "
            "FROM invoices "
            "WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kFinalizeNotFound));
        LoadedInvoice row;
        row.ksef_status = st->getColumn(0).getString();
        row.direction = st->getColumn(1).getString();
        row.invoice_type = st->getColumn(2).getString();
        // The one column read as nullable: NULL stays an empty optional, which the contractor
        // check later treats like a blank name.
        if (!st->getColumn(3).isNull()) row.contractor_name = st->getColumn(3).getString();
        row.invoice_number = st->getColumn(4).getString();
        row.issue_date = st->getColumn(5).getString();
        row.currency_code = st->getColumn(6).getString();
        return row;
    } catch (const std::exception& e) {
        return std::unexpected(logged(fmt::format("Nie udało się załadować faktury {}: {}", invoice_id, e.what())));
    }
}

// A pro-forma is no accounting document and never goes to KSeF.
util::Result<void> refuse_proforma(db::Connection& conn, std::int64_t company_id, std::int64_t invoice_id) {
    try {
        auto st = conn.prepare("SELECT document_kind FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        // No row is no pro-forma, so it passes. In finalize_steps the invoice has already been
        // loaded by then; a caller of reject_proforma_for_ksef has to find out elsewhere that the
        // invoice is missing.
        if (!st->executeStep()) return {};
        auto kind = db::read_enum_column<records::DocumentKind>(st->getColumn(0));
        // An unreadable kind refuses the operation, since it cannot be ruled out that the document
        // is a pro-forma.
        if (!kind) {
            util::log::get(kProformaLogTarget)->error("Invoice {}: {}", invoice_id, kind.error());
            return std::unexpected(std::move(kind.error()));
        }
        if (*kind == records::DocumentKind::proforma) {
            util::log::get(kProformaLogTarget)->warn("Odrzucono operację KSeF na pro-formie id={}", invoice_id);
            return std::unexpected(std::string(
                "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano "
                "wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową."));
        }
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się sprawdzić rodzaju dokumentu", e.what()));
    }
}

}  // namespace

// The guard for callers that hold no connection. The invoice id comes before the company id here,
// the reverse of refuse_proforma and the finalising functions; both are 64-bit integers, so the
// compiler does not notice a swap.
util::Result<void> reject_proforma_for_ksef(const db::Pool& pool, std::int64_t invoice_id, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się sprawdzić rodzaju dokumentu", conn.error()));
    return refuse_proforma(**conn, company_id, invoice_id);
}

namespace {

// Expects a statement with one parameter that yields a single COUNT(*) row. Such an aggregate
// returns a row even when nothing matches, so the step's result needs no test. The error is the
// bare cause, which each caller wraps in its own sentence.
util::Result<std::int64_t> count(db::Connection& conn, const char* sql, std::int64_t id) {
    try {
        auto st = conn.prepare(sql);
        st->bind(1, id);
        st->executeStep();
        return st->getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Both statuses come from the caller and are not read back from the database, so this may only be
// called after the move from one to the other has succeeded.
void emit_status_changed(core_events::EventSink& events, std::int64_t invoice_id, records::KsefStatus from,
                         records::KsefStatus to) {
    events.emit(records::Event::InvoiceStatusChanged,
                core_events::to_payload(
                    ksef::InvoiceStatusChangedPayload{.invoice_id = invoice_id, .old_status = from, .new_status = to}));
}

// The frame shared by both commands. The core is called as (pool, company id, invoice id) and must
// return success only if it moved the invoice from exactly the status `from` to `to`, because the
// event repeats these two values unchecked. The cores keep this by naming the old status in their
// UPDATE. A missing company, a bad argument or a refusing core returns early, without an event;
// success answers JSON null.
template <class Core>
util::Result<nlohmann::json> run_status_command(const app_state::AppState& state, core_events::EventSink& events,
                                                const nlohmann::json& args, std::string_view command, Core core,
                                                records::KsefStatus from, records::KsefStatus to) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "invoiceId", command);
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    const db::Pool pool = state.db();
    if (auto ok = core(pool, *company_id, *invoice_id); !ok) return std::unexpected(std::move(ok.error()));
    emit_status_changed(events, *invoice_id, from, to);
    return nlohmann::json(nullptr);
}

// Writes the invoice's document as the send would and drops it: its sentence is the refusal.
util::Result<void> document_writable(db::Connection& conn, std::int64_t company_id, std::int64_t invoice_id) {
    // Reads through the caller's connection, and so inside its open transaction: the document is
    // built from the same snapshot that the other checks of finalize_steps saw.
    auto details = fetch_invoice_details_conn(conn, invoice_id, company_id);
    if (!details) return std::unexpected(std::move(details.error()));
    auto config = db::models::read_company_row(conn, company_id);
    if (!config) return std::unexpected(std::move(config.error()));
    const auto& d = *details;
    // The builder gets a null pointer when the invoice has no contractor snapshot. The pointer
    // refers into `details`, which lives until the function returns.
    auto xml = invoice_xml::build_invoice_xml(d.invoice, d.line_items, d.vat_summary, *config,
                                              d.contractor_snapshot ? &*d.contractor_snapshot : nullptr,
                                              d.bank_accounts, d.advance_links, d.correction_links,
                                              d.additional_subjects, d.payment_adjustments);
    if (!xml) return std::unexpected(std::move(xml.error()));
    return {};
}

}  // namespace

std::string correction_without_original_error(std::string_view invoice_number) {
    return fmt::format(
        "Korekta {} nie wskazuje faktury korygowanej. Otwórz ją do edycji i wybierz fakturę w polu \"Korygowane "
        "faktury\", bo bez niej KSeF nie przyjmie korekty",
        invoice_number);
}

// Has three answers: passed (the default value), original missing, and check failed. The last two
// are kept apart so that a caller can tell a correction that needs editing from a database that
// could not be read; finalize_steps refuses on both.
CorrectionOriginalCheck ensure_correction_has_original(const db::Pool& pool, std::int64_t invoice_id,
                                                       std::string_view invoice_number,
                                                       records::InvoiceType invoice_type,
                                                       records::Direction direction) {
    using Outcome = CorrectionOriginalCheck::Outcome;
    // Ordinary and received invoices pass before a connection is taken, so the check costs nothing
    // for them.
    if (!db::models::is_correcting(invoice_type) || direction == records::Direction::received) return {};
    auto failed = [&](std::string_view cause) {
        return CorrectionOriginalCheck{
            Outcome::CheckFailed,
            logged(fmt::format("Nie udało się sprawdzić powiązań korekty {}: {}", invoice_id, cause))};
    };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    auto links = count(**conn, "SELECT COUNT(*) AS cnt FROM invoice_correction_links WHERE correction_invoice_id = ?",
                       invoice_id);
    if (!links) return failed(links.error());
    // One link is enough: a correction with 1 or 3 linked invoices passes, one with 0 is refused.
    if (*links == 0) return {Outcome::OriginalMissing, correction_without_original_error(invoice_number)};
    return {};
}

namespace {

// Checks 1 to 12 of a finalisation, then with `move` the move itself; without it nothing is
// written and the checks read one snapshot. The send of a draft takes the same checks but the
// offline certificate's (it goes out online).
util::Result<void> finalize_steps(const db::Pool& pool, nbp::NbpRates* rates, std::int64_t company_id,
                                  std::int64_t invoice_id, bool move, DocumentDoor door = DocumentDoor::Finalise) {
    // Declared outside the block because the row outlives the connection it was read with. Its
    // number, issue date, contractor name and currency are used by the later checks.
    LoadedInvoice row;
    records::InvoiceType type = records::InvoiceType::VAT;
    records::Direction direction = records::Direction::issued;
    {
        // The block ends the use of this connection before checks 7 and 8 and the stored rules,
        // which are handed the pool instead. ensure_correction_has_original, for one, acquires its
        // own connection, and this function would otherwise hold one while waiting for another.
        auto conn = pool.acquire();
        if (!conn)
            return std::unexpected(logged(fmt::format("Nie udało się załadować faktury {}: {}", invoice_id, conn.error())));

        // 1 to 6. The row, the pro-forma guard, status, direction and type.
        auto loaded = load(**conn, company_id, invoice_id);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        row = std::move(*loaded);
        if (auto ok = refuse_proforma(**conn, company_id, invoice_id); !ok) return ok;
    }
    // This status was read outside the transaction opened further down. It gives an early and
    // precise refusal, but the condition in the UPDATE is what decides.
    auto status = records::parse_enum<records::KsefStatus>(row.ksef_status);
    if (!status) return std::unexpected(std::move(status.error()));
    auto stored_direction = records::parse_enum<records::Direction>(row.direction);
    if (!stored_direction) return std::unexpected(std::move(stored_direction.error()));
    // The send of a draft saw a draft a moment ago: another send or a finalisation came between.
    if (*status != records::KsefStatus::draft)
        return std::unexpected(std::string(door == DocumentDoor::SendDraft
                                               ? kStatusChanged
                                               : "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki"));
    // From here on the direction is known to be issued, so the correction check is never skipped
    // on account of the direction.
    if (*stored_direction != records::Direction::issued)
        return std::unexpected(std::string("Tylko faktury wystawione mogą być zatwierdzone do wysyłki"));
    direction = *stored_direction;
    auto stored_type = records::parse_enum<records::InvoiceType>(row.invoice_type);
    if (!stored_type) return std::unexpected(std::move(stored_type.error()));
    type = *stored_type;

    // 7. A correction must name what it corrects.
    if (auto check = ensure_correction_has_original(pool, invoice_id, row.invoice_number, type, direction);
        !check.passes())
        return std::unexpected(std::move(check.message));

    // 8. No other committed invoice of the year holds the number.
    if (auto ok = ensure_invoice_number_free(pool, company_id, row.invoice_number, row.issue_date, invoice_id); !ok)
        return ok;

    // 9. Contractor data; a simplified invoice may leave its buyer unnamed (the document then
    // states that the buyer has no identifier).
    if (type != records::InvoiceType::SIMPLIFIED &&
        (!row.contractor_name || util::text_util::is_blank(*row.contractor_name)))
        return std::unexpected(std::string(
            "Faktura musi mieć dane kontrahenta: wskaż nabywcę w edycji faktury (w poleceniu: contractor_id albo "
            "contractor_name z adresem) i zatwierdź ją ponownie."));

    // What the invoice may hold, judged again on the stored document: its corrected invoice or
    // a rate may have changed since it was saved.
    if (auto ok = check_stored_invoice_rules(pool, rates, company_id, invoice_id); !ok) return ok;

    {
        // A new connection for the closing checks. The helpers called in this block take it
        // instead of the pool; a helper that acquired its own would read outside the transaction.
        auto conn = pool.acquire();
        if (!conn)
            return std::unexpected(
                logged(fmt::format("Nie udało się sprawdzić pozycji faktury {}: {}", invoice_id, conn.error())));
        const auto failed = [&](std::string_view cause) {
            return std::unexpected(
                logged(fmt::format("Nie udało się zatwierdzić faktury {} do wysyłki: {}", invoice_id, cause)));
        };
        // The checks below read in the transaction that makes the move: one snapshot, and one
        // lock taken for all their statements rather than one for each.
        auto tx = move ? db::Transaction::immediate(**conn) : db::Transaction::deferred(**conn);
        // Until the commit at the end of this block, each return leaves the transaction
        // uncommitted, so a refusal after the UPDATE does not finalise the invoice either.
        if (!tx) return failed(tx.error());

        // A foreign invoice states its amounts in PLN at its exchange rate: without one it
        // cannot go out.
        try {
            // Yields a row only for an invoice that must be refused. EUR with a NULL rate gives
            // one; EUR with a stored rate does not, nor does PLN without a rate. upper() makes
            // "pln" count as PLN.
            auto st = (*conn)->prepare(
                "SELECT currency_code FROM invoices WHERE id = ? AND upper(currency_code) <> 'PLN' AND exchange_rate "
                "IS NULL");
            st->bind(1, invoice_id);
            if (st->executeStep()) return std::unexpected(missing_exchange_rate_error(row.invoice_number, st->getColumn(0).getString()));
        } catch (const std::exception& e) {
            return failed(e.what());
        }

        // 10. Lines.
        auto lines = count(**conn, "SELECT COUNT(*) as cnt FROM invoice_line_items WHERE invoice_id = ?", invoice_id);
        if (!lines)
            return std::unexpected(
                logged(fmt::format("Nie udało się sprawdzić pozycji faktury {}: {}", invoice_id, lines.error())));
        if (*lines == 0) return std::unexpected(std::string("Faktura musi mieć co najmniej jedną pozycję"));

        // 11. An active offline certificate of the company (a finalised invoice may go out
        // offline; the send of a draft goes out online).
        auto certificates =
            count(**conn,
                  "SELECT COUNT(*) as cnt FROM ksef_certificates WHERE company_id = ? AND certificate_type = 'offline' "
                  "AND enrollment_status = 'active' AND datetime(valid_to) > datetime('now')",
                  company_id);
        // datetime() brings valid_to to the same UTC text form as datetime('now'), so the two
        // compare as times. A valid_to that SQLite cannot read becomes NULL and its certificate is
        // not counted.
        if (!certificates)
            return std::unexpected(logged(fmt::format("Nie udało się sprawdzić certyfikatu offline dla firmy {}: {}",
                                                      company_id, certificates.error())));
        // The certificates are counted for either door, but a count of 0 refuses only a
        // finalisation. check_finalizable keeps the default door and therefore asks for the
        // certificate too, although it moves nothing.
        if (*certificates == 0 && door == DocumentDoor::Finalise)
            return std::unexpected(std::string(
                "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach."));

        // The accounts the buyer pays to are real account numbers.
        auto accounts = load_invoice_bank_accounts_conn(**conn, invoice_id);
        // Loaded on the transaction's connection; the numbers are then judged with the currency
        // read at the start.
        if (!accounts) return failed(accounts.error());
        if (auto ok = check_account_numbers(*accounts, direction, row.currency_code); !ok) return ok;

        // 12. The FA(3) document can be written: nothing the schema refuses reaches the queue.
        if (auto ok = document_writable(**conn, company_id, invoice_id); !ok) return ok;
        // A check without a move ends here. Its deferred transaction has only read, so there is
        // nothing to commit.
        if (!move) return {};

        // 13. The move, only from draft, and 14. the number moving the pool on: one commit. A
        // claim never undoes the finalisation: it logs its failures and the move commits.
        try {
            // Repeats the draft condition because the status was first read before the write lock
            // was taken. If another operation moved the invoice in between, no row matches, exec()
            // returns 0 and the caller is told to refresh. Any earlier send error is cleared along
            // with the move, so it does not stay on a newly finalised invoice.
            auto st = (*conn)->prepare(
                "UPDATE invoices SET ksef_status = 'ready_to_send', ksef_send_error = NULL, updated_at = "
                "datetime('now') WHERE id = ? AND company_id = ? AND ksef_status = 'draft'");
            st->bind(1, invoice_id);
            st->bind(2, company_id);
            if (st->exec() == 0) return std::unexpected(std::string(kStatusChanged));
        } catch (const std::exception& e) {
            return failed(e.what());
        }
        try_claim_invoice_number(**conn, row.invoice_number, kClaimFinalize, company_id, invoice_id);
        // Success is reported only after the commit. If it fails, neither the new status nor the
        // claimed number is kept, and the caller sends no event.
        if (auto ok = tx->commit(); !ok) return failed(ok.error());
    }
    return {};
}

}  // namespace

// Works without exchange rates from NBP: none is fetched, the stored rules get a null pointer, and
// a foreign invoice without a stored rate is refused.
util::Result<void> finalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    return finalize_steps(pool, nullptr, company_id, invoice_id, /*move=*/true);
}

// Answers whether finalising would succeed and leaves the status alone. With `rates` it first
// tries to fill the missing exchange rate, as a real finalisation does, so both judge the same
// data. A failed fill is only a warning, as the rate check in finalize_steps then gives the
// reason.
util::Result<void> check_finalizable(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                     nbp::NbpRates* rates) {
    if (rates == nullptr) return finalize_steps(pool, nullptr, company_id, invoice_id, /*move=*/false);
    if (auto filled = fill_missing_exchange_rate(pool, *rates, company_id, invoice_id); !filled)
        finalize_logger()->warn("The missing exchange rate of invoice {} was not filled: {}", invoice_id,
                                filled.error());
    return finalize_steps(pool, rates, company_id, invoice_id, /*move=*/false);
}

util::Result<void> finalize_invoice_core(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                         std::int64_t invoice_id) {
    return prepare_document(pool, rates, company_id, invoice_id, DocumentDoor::Finalise);
}

// The common entry of the three doors. Queue judges only the stored rules, SendDraft runs the
// finalising checks but leaves the invoice a draft, and Finalise runs them and makes the move.
util::Result<void> prepare_document(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                    std::int64_t invoice_id, DocumentDoor door) {
    // A queued invoice was finalised as it stands: it is judged again, and the queue's own
    // checks build its document.
    if (door == DocumentDoor::Queue) return check_stored_invoice_rules(pool, &rates, company_id, invoice_id);
    // What the draft still owes is fetched first, when NBP answers; otherwise the refusal below
    // says why.
    if (auto filled = fill_missing_exchange_rate(pool, rates, company_id, invoice_id); !filled)
        finalize_logger()->warn("The missing exchange rate of invoice {} was not filled: {}", invoice_id,
                                filled.error());
    // `move` and `door` go together: SendDraft gives move=false, accepts a company without an
    // offline certificate, and answers a status other than draft with the "status changed"
    // sentence.
    return finalize_steps(pool, &rates, company_id, invoice_id, /*move=*/door == DocumentDoor::Finalise, door);
}

// Reads the status first to give a fitting refusal, then moves the invoice with a conditional
// UPDATE. Only the status and the update time change: the number claimed on finalising is not
// given back here.
util::Result<void> unfinalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(logged(fmt::format("Nie udało się załadować faktury {}: {}", invoice_id, conn.error())));
    try {
        auto st = (*conn)->prepare("SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kFinalizeNotFound));
        auto status = db::read_enum_column<records::KsefStatus>(st->getColumn(0));
        if (!status) return std::unexpected(std::move(status.error()));
        // Just ready_to_send may go back. Once sending has begun, or the invoice is already a
        // draft, the request is refused.
        if (*status != records::KsefStatus::ready_to_send)
            return std::unexpected(std::string("Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki"));
    } catch (const std::exception& e) {
        return std::unexpected(logged(fmt::format("Nie udało się załadować faktury {}: {}", invoice_id, e.what())));
    }
    try {
        // The two statements share no transaction, so the old status is named again. If the
        // invoice went from ready_to_send to sending after the SELECT, 0 rows change and the
        // answer is kStatusChanged; without the condition, an invoice being sent would become an
        // editable draft.
        auto st = (*conn)->prepare(
            "UPDATE invoices SET ksef_status = 'draft', updated_at = datetime('now') WHERE id = ? AND company_id = ? "
            "AND ksef_status = 'ready_to_send'");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (st->exec() == 0) return std::unexpected(std::string(kStatusChanged));
    } catch (const std::exception& e) {
        return std::unexpected(logged(fmt::format("Nie udało się cofnąć faktury {} do szkicu: {}", invoice_id, e.what())));
    }
    return {};
}

// Takes the state as non-const because the finalisation uses its NBP rates through a mutable
// reference.
util::Result<nlohmann::json> finalize_invoice(app_state::AppState& state, core_events::EventSink& events,
                                              const nlohmann::json& args) {
    nbp::NbpRates& rates = state.nbp;
    // The lambda fits the four-argument core to the three arguments that run_status_command
    // passes. Capturing `rates` by reference is enough, as the core runs before this call returns
    // and the rates belong to the state.
    return run_status_command(
        state, events, args, "finalize_invoice",
        [&rates](const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
            return finalize_invoice_core(pool, rates, company_id, invoice_id);
        },
        records::KsefStatus::draft, records::KsefStatus::ready_to_send);
}

util::Result<nlohmann::json> unfinalize_invoice(const app_state::AppState& state, core_events::EventSink& events,
                                                const nlohmann::json& args) {
    // The core already has the expected three arguments and is passed directly. The statuses are
    // the reverse of those in finalize_invoice and must match the ones in the core's UPDATE.
    return run_status_command(state, events, args, "unfinalize_invoice", unfinalize_invoice_core,
                              records::KsefStatus::ready_to_send, records::KsefStatus::draft);
}

}  // namespace fakton::commands::invoices
