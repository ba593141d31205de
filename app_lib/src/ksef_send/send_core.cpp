#include "ksef_send/send_core.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "app_state/app_state.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/numbering.hpp"
#include "mail/smtp.hpp"
#include "core_events/sinks.hpp"
#include "crypto/aes.hpp"
#include "crypto/rsa.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "invoice_xml/upo_parse.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/upo.hpp"
#include "ksef/upo_lookup.hpp"
#include "ksef_send/auth.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/send_flow.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "ksef_send/session_services.hpp"
#include "integrations/dispatch.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

using records::KsefStatus;

std::shared_ptr<fakton::util::log::Logger> send_core_logger() { return util::log::get("app_lib::commands::ksef_send"); }

const char* const kStatusUpdateContext = "Nie udało się zaktualizować statusu faktury";

// One statement on the pool; the database error text on failure.
template <class... Args>
std::optional<std::string> execute(const db::Pool& pool, const char* sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return conn.error();
    try {
        auto statement = (*conn)->prepare(sql);
        int index = 1;
        (statement->bind(index++, args), ...);
        statement->exec();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}


constexpr std::string_view kSendUnsettled =
    "Faktura jest już w wysyłce do KSeF, a jej wynik nie jest jeszcze znany; zostanie wyjaśniony bez drugiej wysyłki. "
    "Sprawdź status faktury za chwilę.";

// The outcome another send already stored for the invoice (the daemon's queue took it first,
// or another process sent it meanwhile): reported as it stands, since sending again could only
// meet a duplicate. Nothing for an invoice still to be sent, or one the checks will refuse.
util::Result<std::optional<SendInvoiceResult>> earlier_outcome(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t invoice_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
    try {
        auto row = (*conn)->prepare(
            "SELECT ksef_status, ksef_number, ksef_reference_number, ksef_send_error FROM invoices WHERE id = ? AND "
            "company_id = ? AND direction = 'issued' AND document_kind = 'invoice'");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (!row->executeStep()) return std::nullopt;
        const std::string status = row->getColumn(0).getString();
        auto text = [&](int column) -> std::optional<std::string> {
            const auto value = row->getColumn(column);
            if (value.isNull() || value.getString().empty()) return std::nullopt;
            return value.getString();
        };
        if ((status == "accepted" || status == "synced") && text(1))
            return SendInvoiceResult{.ksef_status = "accepted", .ksef_reference_number = text(2), .ksef_number = text(1)};
        if (status == "pending") return SendInvoiceResult{.ksef_status = "pending", .ksef_reference_number = text(2)};
        if (status == "rejected")
            return SendInvoiceResult{.ksef_status = "rejected", .ksef_reference_number = text(2), .error = text(3)};
        if (status == "sending") return std::unexpected(std::string(kSendUnsettled));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
}

struct InvoiceFacts {
    KsefStatus status = KsefStatus::draft;
    std::string invoice_number;
    std::string issue_date;
    std::string nip;
    std::string xml;
    bool xml_stored = true;  // false: built here, stored with the "sending" mark
    // What an earlier send wrote down before its document left (see mark_sending).
    std::optional<std::string> session_reference;
    std::optional<std::string> document_hash;
    std::optional<std::string> invoice_reference;
    // The hashes of the documents earlier sends of the invoice wrote down before they left.
    std::vector<std::string> sent_hashes;
    // When the row last changed ("YYYY-MM-DD HH:MM:SS", UTC): for an unsettled invoice with no
    // session written down, no later than the moment its send's document could have left.
    std::string updated_at;
};

std::string sha256_of(std::string_view bytes) {
    return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Each entry of the list of sent documents' hashes: a Base64 SHA-256 and its line feed.
constexpr std::size_t kSentHashEntry = 45;
constexpr std::size_t kSentHashesKept = 32;

// The hashes of the documents earlier sends of the invoice wrote down.
std::vector<std::string> sent_hashes(const std::optional<std::string>& list) {
    std::vector<std::string> hashes;
    if (!list) return hashes;
    for (std::size_t at = 0; at + kSentHashEntry <= list->size(); at += kSentHashEntry)
        hashes.push_back(list->substr(at, kSentHashEntry - 1));
    return hashes;
}

// The steps every way to a document takes (commands::invoices::prepare_document), for an
// issued invoice: a draft's, or a queued invoice's judgement when it is sent by hand. Any other
// invoice passes here and meets the send's own checks.
util::Result<void> prepare_sent_invoice(app_state::AppState& state, const db::Pool& pool, std::int64_t company_id,
                                        std::int64_t invoice_id) {
    std::optional<commands::invoices::DocumentDoor> door;
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        auto row = (*conn)->prepare(
            "SELECT ksef_status FROM invoices WHERE id = ? AND company_id = ? AND direction = 'issued' AND "
            "document_kind = 'invoice' AND ksef_status IN ('draft', 'ready_to_send')");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (row->executeStep())
            door = row->getColumn(0).getString() == "draft" ? commands::invoices::DocumentDoor::SendDraft
                                                            : commands::invoices::DocumentDoor::Queue;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    if (!door) return {};
    return commands::invoices::prepare_document(pool, state.nbp, company_id, invoice_id, *door);
}

// Steps 4 to 12 of a send: load and check the invoice, read the NIP, take or build its XML.
// What the checks need is read from the row, and its connection goes back before they run:
// they then take that same connection, whose cache stays valid, instead of a second one.
util::Result<InvoiceFacts> load_and_check(app_state::AppState& state, std::uint64_t generation, std::int64_t company_id,
                                          std::int64_t invoice_id, QueuedInvoice* queued, bool unsettled) {
    if (auto same = ensure_env_unchanged(state, generation, invoice_id, std::nullopt, kEnvironmentChangedBefore); !same)
        return std::unexpected(same.error());
    const db::Pool pool = state.db();
    // An invoice sent by hand takes the steps of every way to a document first: what a draft
    // owes is fetched, the rules judge it, its document is built (the row is read after them).
    // The queue took them for its own invoices.
    if (!queued && !unsettled)
        if (auto ready = prepare_sent_invoice(state, pool, company_id, invoice_id); !ready)
            return std::unexpected(std::move(ready.error()));
    InvoiceFacts facts;
    records::Direction direction{};
    records::InvoiceType type{};
    std::optional<commands::invoices::PreflightResult<commands::invoices::InvoiceDocumentHead>>
        head;  // only when no document is stored
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        auto row = (*conn)->prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row->bind(1, invoice_id);
        row->bind(2, company_id);
        if (!row->executeStep()) {
            send_core_logger()->warn("send_invoice_core: invoice {} not found for company_id={}", invoice_id,
                                     company_id);
            return std::unexpected("Faktura nie istnieje lub nie należy do aktywnej firmy");
        }
        auto decoded = [&](auto tag, const char* column) -> util::Result<decltype(tag)> {
            auto value = db::try_get_enum<decltype(tag)>(*row, column);
            if (!value) send_core_logger()->error("Invoice {}: {}", invoice_id, value.error());
            return value;
        };
        auto status = decoded(KsefStatus{}, "ksef_status");
        if (!status) return std::unexpected(status.error());
        auto read_direction = decoded(records::Direction{}, "direction");
        if (!read_direction) return std::unexpected(read_direction.error());
        auto kind = decoded(records::DocumentKind{}, "document_kind");
        if (!kind) return std::unexpected(kind.error());
        if (*kind != records::DocumentKind::invoice) {
            send_core_logger()->warn("send_invoice_core: odrzucono próbę wysłania pro-formy id={}", invoice_id);
            return std::unexpected(
                "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano "
                "wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.");
        }
        if (unsettled) {
            if (*status != KsefStatus::sending && *status != KsefStatus::pending)
                return std::unexpected(std::string(kNotUnsettled));
        } else if (*status != KsefStatus::draft && *status != KsefStatus::ready_to_send) {
            return std::unexpected("Tylko faktury w statusie szkic lub do wysłania mogą być wysłane do KSeF");
        }
        if (queued && *status != KsefStatus::ready_to_send) return std::unexpected(std::string(kLeftTheQueue));
        if (*read_direction != records::Direction::issued)
            return std::unexpected("Tylko faktury wystawione mogą być wysłane do KSeF");
        facts.status = *status;
        direction = *read_direction;
        facts.invoice_number = row->getColumn("invoice_number").getString();
        auto read_type = decoded(records::InvoiceType{}, "invoice_type");
        if (!read_type) return std::unexpected(read_type.error());
        type = *read_type;
        facts.issue_date = row->getColumn("issue_date").getString();
        // The stored document is sent byte for byte: the offline code of its PDF hashes it.
        facts.session_reference = optional_text(row->getColumn("ksef_session_reference_number"));
        facts.document_hash = optional_text(row->getColumn("ksef_document_hash"));
        facts.invoice_reference = optional_text(row->getColumn("ksef_reference_number"));
        facts.sent_hashes = sent_hashes(optional_text(row->getColumn("ksef_sent_document_hashes")));
        facts.updated_at = optional_text(row->getColumn("updated_at")).value_or("");
        const auto stored = row->getColumn("xml_content");
        if (!stored.isNull() && !stored.getString().empty()) {
            facts.xml = stored.getString();
        } else if (queued && queued->built_document) {
            facts.xml = std::move(*queued->built_document);
            facts.xml_stored = false;
        } else {
            head = commands::invoices::read_document_head(*row, invoice_id);
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    auto correction =
        commands::invoices::ensure_correction_has_original(pool, invoice_id, facts.invoice_number, type, direction);
    if (!correction.passes()) return std::unexpected(correction.message);
    if (auto free = commands::invoices::ensure_invoice_number_free(pool, company_id, facts.invoice_number,
                                                                   facts.issue_date, invoice_id);
        !free)
        return std::unexpected(free.error());
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err("Nie udało się załadować faktury", conn.error()));
        auto nip = (*conn)->prepare("SELECT nip FROM company_config WHERE id = ?");
        nip->bind(1, company_id);
        if (!nip->executeStep())
            return std::unexpected(util::log_and_err("Nie udało się odczytać NIP firmy", "brak wiersza firmy"));
        facts.nip = nip->getColumn(0).isNull() ? "" : nip->getColumn(0).getString();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się załadować faktury", e.what()));
    }
    if (head) {
        if (!*head) return std::unexpected(std::move(head->error().message));
        auto built = commands::invoices::build_invoice_document(pool, std::move(**head), company_id, invoice_id);
        if (!built) return std::unexpected(built.error().message);
        facts.xml = std::move(*built);
        facts.xml_stored = false;
    }
    return facts;
}

// The "sending" mark, on the disk before anything goes out: its commit waits, or, with `sync`
// deferred, `flushed` is a flush started after it, which the send awaits once its session is
// open. A document built for the send is stored with it; one stored meanwhile (a PDF's) is
// kept, and is what goes out.
util::Result<void> mark_sending(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                InvoiceFacts& facts, bool queued, bool unsettled, db::CommitSync sync,
                                std::shared_future<util::Result<void>>& flushed) {
    // A queued invoice is marked only while it is still queued. The session and hash of an
    // earlier send no longer stand once this one starts: store_session writes this send's.
    const std::string still_queued = queued      ? " AND ksef_status = 'ready_to_send'"
                                     : unsettled ? " AND ksef_status IN ('sending', 'pending')"
                                                 : "";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        std::optional<db::DeferredSync> unsynced;
        if (sync == db::CommitSync::deferred) unsynced.emplace(**conn);
        if (facts.xml_stored) {
            auto update = (*conn)->prepare(
                "UPDATE invoices SET ksef_status = 'sending', ksef_send_error = NULL, ksef_session_reference_number = "
                "NULL, ksef_document_hash = NULL, ksef_reference_number = NULL, updated_at = datetime('now') WHERE id = ? AND company_id = ?" +
                still_queued);
            update->bind(1, invoice_id);
            update->bind(2, company_id);
            if (update->exec() == 0 && (queued || unsettled))
                return std::unexpected(std::string(queued ? kLeftTheQueue : kNotUnsettled));
        } else {
            auto update = (*conn)->prepare(
                std::string("UPDATE invoices SET ksef_status = 'sending', ksef_send_error = NULL, "
                            "ksef_session_reference_number = NULL, ksef_document_hash = NULL, ksef_reference_number = NULL, updated_at = "
                            "datetime('now'), xml_content = CASE WHEN ") +
                commands::invoices::kNoStoredDocument + " THEN ? ELSE xml_content END WHERE id = ? AND company_id = ?" +
                still_queued + " RETURNING xml_content");
            update->bind(1, facts.xml);
            update->bind(2, invoice_id);
            update->bind(3, company_id);
            if (!update->executeStep())
                return std::unexpected(std::string(queued ? kLeftTheQueue : "faktura zniknęła z bazy przed wysłaniem"));
            facts.xml = update->getColumn(0).getString();
            while (update->executeStep()) {
            }
            facts.xml_stored = true;
        }
        if (unsynced) flushed = db::sync_deferred_commits_async(**conn);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

// The session the document goes out in and the SHA-256 of its bytes, on the disk before it
// leaves: whatever happens next, the outcome can be asked of that session. The hash joins the
// invoice's list of sent documents (the latest kSentHashesKept, each once).
util::Result<void> store_session(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                 const std::string& session_reference, const std::string& document_hash) {
    const std::string entry = document_hash + "\n";
    if (entry.size() != kSentHashEntry) return std::unexpected("nieoczekiwany skrót dokumentu: " + document_hash);
    // ?3 is the entry; every entry has the same length, so the list's tail holds whole ones.
    const std::string sql =
        "UPDATE invoices SET ksef_session_reference_number = ?, ksef_document_hash = ?, ksef_sent_document_hashes = "
        "CASE WHEN instr(char(10) || ifnull(ksef_sent_document_hashes, ''), char(10) || ?3) > 0 THEN "
        "ksef_sent_document_hashes ELSE substr(ifnull(ksef_sent_document_hashes, '') || ?3, -" +
        std::to_string(kSentHashEntry * kSentHashesKept) +
        ") END WHERE id = ? AND company_id = ? AND ksef_status = 'sending'";
    if (auto failed = execute(pool, sql.c_str(), session_reference, document_hash, entry, invoice_id, company_id))
        return std::unexpected(*failed);
    return {};
}

struct SendContext {
    app_state::AppState& state;
    core_events::EventSink& sink;
    std::uint64_t generation;
    std::int64_t company_id;
    std::int64_t invoice_id;
    records::KsefEnvironment environment;
    const InvoiceFacts& facts;
    ksef::KsefClient& client;
    db::CommitSync outcome_sync;
    // The status the row holds while the outcome is stored: the send's mark, or what an
    // earlier send left when KSeF was only asked.
    KsefStatus marked = KsefStatus::sending;
};

// Whether the automatic e-mail after an acceptance is wanted: the two switches only, which
// most companies leave off. A failed read wants none.
bool auto_email_wanted(db::Connection& conn, std::int64_t company_id) {
    auto wanted = mail::auto_send_after_ksef_on(conn, company_id);
    if (!wanted) {
        send_core_logger()->error("Auto-send: błąd odczytu konfiguracji SMTP: {}", wanted.error());
        return false;
    }
    return *wanted;
}

// The company's whole SMTP settings for a wanted automatic e-mail (the switches checked again).
std::optional<mail::SmtpConfig> auto_email_config(const db::Pool& pool, std::int64_t company_id) {
    auto config = mail::get_smtp_config_core(pool, company_id);
    if (!config) {
        send_core_logger()->error("Auto-send: błąd odczytu konfiguracji SMTP: {}", config.error());
        return std::nullopt;
    }
    std::optional<mail::SmtpConfig>& found = *config;
    if (!found || !found->enabled || !found->auto_send_after_ksef) return std::nullopt;
    return std::move(found);
}

void post_auto_email(const db::Pool& pool, const std::filesystem::path& data_dir, std::int64_t company_id,
                     std::int64_t invoice_id, mail::SmtpConfig settings) {
    integrations::post_delivery_task(
        "auto-send e-mail for invoice " + std::to_string(invoice_id),
        [pool, data_dir, company_id, invoice_id, settings = std::move(settings)](std::stop_token stop) {
            auto sent =
                mail::send_invoice_email_core(pool, data_dir, company_id, invoice_id, settings, std::move(stop));
            if (sent)
                send_core_logger()->info("Auto-send: email z fakturą wysłany do '{}'",
                                         util::excerpt_for_log(sent->recipient));
            else
                send_core_logger()->error("Auto-send: błąd wysyłki emaila dla faktury {}: {}", invoice_id,
                                          sent.error());
        });
}

struct FetchedUpo {
    std::string verification_code;
    std::string timestamp;
    std::string xml;
    std::optional<std::string> link;
    std::optional<std::string> warning;
};

util::Result<SendInvoiceResult> store_accepted(const SendContext& ctx, const Accepted& accepted,
                                               const std::string& access_token, const std::string& outcome) {
    emit_send_progress(ctx.sink, ctx.invoice_id, KsefSendStep::fetching_upo, std::nullopt);
    std::optional<FetchedUpo> upo;
    std::optional<std::string> warning;
    std::optional<std::string> local_link;
    std::optional<std::string> local_code;

    std::string failure;
    // A document found among KSeF's stored invoices without its session: the receipt is looked
    // up later, by the number.
    auto fetched = accepted.session_reference_number.empty()
                       ? ksef::KsefResult<std::string>(std::unexpected(ksef::KsefError::other(
                             "sesja wysyłki, w której KSeF przyjął fakturę, jest nieznana")))
                       : ksef::fetch_upo(ctx.client, access_token, accepted.session_reference_number,
                                         accepted.ksef_number);
    if (fetched) {
        // Only this invoice's entry of the receipt; a receipt without it is not stored.
        auto parsed = invoice_xml::upo_document_for(*fetched, accepted.ksef_number);
        if (parsed) {
            FetchedUpo record{.verification_code = parsed->verification_code,
                              .timestamp = parsed->timestamp,
                              .xml = std::move(*fetched)};
            auto link =
                ksef::build_qr_url(ctx.environment, ctx.facts.nip, ctx.facts.issue_date, parsed->verification_code);
            if (link) {
                record.link = std::move(*link);
            } else {
                send_core_logger()->warn("Failed to build QR URL for ksef_number={}, nip={}, issue_date={}: {}",
                                         accepted.ksef_number, ctx.facts.nip, ctx.facts.issue_date, link.error());
                record.warning = "Nie udało się wygenerować linku QR: " + link.error();
            }
            warning = record.warning;
            upo = std::move(record);
        } else {
            failure = parsed.error();
        }
    } else {
        failure = util::log_and_err("UPO fetch error", fetched.error().to_string());
    }
    if (!upo) {
        send_core_logger()->warn("UPO fetch failed for invoice {} (ksef={}), proceeding without UPO data: {}",
                                 ctx.invoice_id, accepted.ksef_number, failure);
        std::string shown = failure;
        if (auto outcome_of = record_context_rate_limit(ctx.state, failure, ctx.company_id, ctx.generation))
            if (const auto* blocked = std::get_if<Blocked>(&*outcome_of)) shown = blocked->block.message;
        warning = "Nie udało się pobrać UPO: " + shown;
        const std::string& document = accepted.held_document ? *accepted.held_document : ctx.facts.xml;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(document.data()),
                                                  document.size());
        if (auto local = ksef::local_verification(ctx.environment, accepted.ksef_number, ctx.facts.issue_date, bytes)) {
            local_link = local->url;
            local_code = local->verification_code;
        } else {
            send_core_logger()->warn(
                "Local verification skipped for {}: KSeF number carries no NIP or issue_date '{}' is not YYYY-MM-DD",
                accepted.ksef_number, ctx.facts.issue_date);
        }
    }

    if (auto same = ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    const db::Pool pool = ctx.state.db();
    const std::optional<std::string> link = upo ? upo->link : local_link;
    const std::optional<std::string> code = upo ? std::optional(upo->verification_code) : local_code;
    // The outcome, the number claim, the session of the KSeF number and the receipt's copy are
    // one commit. Only the outcome is required: the others log their failures, and should one
    // of them end the transaction, the outcome is written again on its own. A deferred commit
    // lost in a power cut leaves the invoice 'sending', as a process ended before the commit
    // does, and the recovery's resend finds it held by KSeF under the same number. An e-mail
    // about the acceptance leaves the machine at once: it waits until the commit is on the disk.
    bool email_wanted = false;
    {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(kStatusUpdateContext, conn.error()));
    db::Connection& connection = **conn;
    std::optional<db::DeferredSync> unsynced;
    if (ctx.outcome_sync == db::CommitSync::deferred) unsynced.emplace(connection);
    auto write_outcome = [&]() -> std::optional<std::string> {
        try {
            // KSeF's bytes of an earlier send replace the document built since.
            auto update = connection.prepare(
                "UPDATE invoices SET ksef_status = 'accepted', ksef_reference_number = coalesce(NULLIF(?, ''), "
                "ksef_reference_number), ksef_number = ?, "
                "qr_code_url = ?, verification_code = ?, upo_timestamp = ?, upo_xml = ?, ksef_send_error = NULL, "
                "xml_content = coalesce(?, xml_content), updated_at = datetime('now') WHERE id = ? AND "
                "company_id = ?");
            auto bind_optional = [&](int index, const std::optional<std::string>& value) {
                if (value)
                    update->bind(index, *value);
                else
                    update->bind(index);
            };
            update->bind(1, accepted.reference_number);
            update->bind(2, accepted.ksef_number);
            bind_optional(3, link);
            bind_optional(4, code);
            bind_optional(5, upo ? std::optional(upo->timestamp) : std::nullopt);
            bind_optional(6, upo ? std::optional(upo->xml) : std::nullopt);
            bind_optional(7, accepted.held_document);
            update->bind(8, ctx.invoice_id);
            update->bind(9, ctx.company_id);
            update->exec();
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    auto transaction = db::Transaction::immediate(connection);
    if (!transaction) return std::unexpected(util::log_and_err(kStatusUpdateContext, transaction.error()));
    email_wanted = auto_email_wanted(connection, ctx.company_id);
    if (auto failed = write_outcome()) return std::unexpected(util::log_and_err(kStatusUpdateContext, *failed));
    commands::invoices::try_claim_invoice_number(connection, ctx.facts.invoice_number,
                                                 commands::invoices::kClaimKsefAccepted, ctx.company_id,
                                                 ctx.invoice_id);
    if (!accepted.session_reference_number.empty())
        ksef::remember_session(connection, ctx.company_id, accepted.ksef_number, accepted.session_reference_number);
    if (upo) {
        try {
            auto insert = connection.prepare(
                "INSERT OR REPLACE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
                "verification_code, upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)");
            insert->bind(1, accepted.ksef_number);
            insert->bind(2, ctx.company_id);
            insert->bind(3, accepted.reference_number);
            insert->bind(4, upo->verification_code);
            insert->bind(5, upo->timestamp);
            if (upo->link)
                insert->bind(6, *upo->link);
            else
                insert->bind(6);
            insert->bind(7, upo->xml);
            insert->exec();
        } catch (const std::exception& e) {
            send_core_logger()->error("Non-fatal: failed to cache UPO for ksef_number={}: {}", accepted.ksef_number,
                                      e.what());
        }
    }
    if (!transaction->active()) {
        send_core_logger()->error(
            "Invoice {}: the acceptance's transaction was rolled back by a failed side write; storing the "
            "outcome on its own",
            ctx.invoice_id);
        if (auto failed = write_outcome()) return std::unexpected(util::log_and_err(kStatusUpdateContext, *failed));
    } else if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(util::log_and_err(kStatusUpdateContext, committed.error()));
    }
    if (email_wanted && unsynced) {
        if (auto synced = db::sync_deferred_commits(connection); !synced) {
            send_core_logger()->error(
                "Auto-send: e-mail o fakturze {} nie wyszedł, bo jej przyjęcie przez KSeF nie zostało "
                "zapisane na dysku: {}",
                ctx.invoice_id, synced.error());
            email_wanted = false;
        }
    }
    }
    // A document found among KSeF's stored invoices has no reference of the session's.
    std::optional<std::string> reference;
    if (!accepted.reference_number.empty()) reference = accepted.reference_number;
    emit_status_changed(ctx.sink, ctx.invoice_id, ctx.marked, KsefStatus::accepted, accepted.ksef_number, reference,
                        std::nullopt);
    send_core_logger()->info("Invoice {} accepted by KSeF: {}", ctx.invoice_id, accepted.ksef_number);
    if (email_wanted) try_auto_send_email(pool, ctx.state.data_dir(), ctx.company_id, ctx.invoice_id);
    return SendInvoiceResult{.ksef_status = "accepted",
                             .ksef_reference_number = std::move(reference),
                             .ksef_number = accepted.ksef_number,
                             .error = std::nullopt,
                             .upo_warning = warning};
}

util::Result<SendInvoiceResult> store_pending(const SendContext& ctx, const Processing& pending,
                                              const std::string& outcome) {
    if (auto same = ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    const db::Pool pool = ctx.state.db();
    // The invoice says why it waits: KSeF still processes it, and it is asked, never sent again.
    const std::string text = still_processing_text(ctx.facts.invoice_number);
    if (auto failed = execute(pool,
                              "UPDATE invoices SET ksef_status = 'pending', ksef_reference_number = ?, ksef_send_error = "
                              "?, updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                              pending.reference_number, text, ctx.invoice_id, ctx.company_id))
        return std::unexpected(util::log_and_err(kStatusUpdateContext, *failed));
    commands::invoices::try_claim_invoice_number(pool, ctx.facts.invoice_number, commands::invoices::kClaimKsefPending,
                                                 ctx.company_id, ctx.invoice_id);
    emit_status_changed(ctx.sink, ctx.invoice_id, KsefStatus::sending, KsefStatus::pending, std::nullopt,
                        pending.reference_number, text);
    send_core_logger()->info("Invoice {} pending in KSeF (polling timed out), ref={}", ctx.invoice_id,
                             pending.reference_number);
    return SendInvoiceResult{.ksef_status = "pending", .ksef_reference_number = pending.reference_number};
}

// KSeF still processes the document an earlier send left: the invoice keeps its status (it may
// not go out again) with the reference and the sentence, to be asked again later.
util::Result<SendInvoiceResult> store_still_processing(const SendContext& ctx, const Processing& processing,
                                                       const std::string& outcome) {
    if (auto same = ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    const std::string text = still_processing_text(ctx.facts.invoice_number);
    if (auto failed = execute(ctx.state.db(),
                              "UPDATE invoices SET ksef_reference_number = ?, ksef_send_error = ?, updated_at = "
                              "datetime('now') WHERE id = ? AND company_id = ?",
                              processing.reference_number, text, ctx.invoice_id, ctx.company_id))
        return std::unexpected(util::log_and_err(kStatusUpdateContext, *failed));
    emit_status_changed(ctx.sink, ctx.invoice_id, ctx.facts.status, ctx.facts.status, std::nullopt,
                        processing.reference_number, text);
    send_core_logger()->info("Invoice {} still processed by KSeF, ref={}", ctx.invoice_id, processing.reference_number);
    return std::unexpected(text);
}

// `reference`: none when KSeF refused the request before the invoice got a reference number.
util::Result<SendInvoiceResult> store_rejection(const SendContext& ctx, const std::optional<std::string>& reference,
                                                const std::string& reason) {
    const db::Pool pool = ctx.state.db();
    if (auto failed = execute(pool,
                              "UPDATE invoices SET ksef_status = 'rejected', ksef_reference_number = NULLIF(?, ''), "
                              "ksef_send_error = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                              reference.value_or(""), reason, ctx.invoice_id, ctx.company_id))
        return std::unexpected(util::log_and_err(kStatusUpdateContext, *failed));
    emit_status_changed(ctx.sink, ctx.invoice_id, ctx.marked, KsefStatus::rejected, std::nullopt, reference,
                        reason);
    send_core_logger()->warn("Invoice {} rejected by KSeF: {}", ctx.invoice_id, reason);
    return SendInvoiceResult{.ksef_status = "rejected", .ksef_reference_number = reference, .error = reason};
}

util::Result<SendInvoiceResult> store_rejected(const SendContext& ctx, const Rejected& rejected,
                                               const std::string& outcome) {
    if (auto same = ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    return store_rejection(ctx, rejected.reference_number, rejected.reason);
}

// A failed flow. What is stored depends on how far the invoice got: once KSeF may hold it,
// it stays 'sending' (with its reference number when known) so that the recovery or a retry
// asks KSeF what it holds instead of sending a second copy; when nothing went out it
// goes back where it was. Only KSeF's verdict on the invoice marks it rejected.
util::Result<SendInvoiceResult> store_failure(const SendContext& ctx, const SendFlowRun& run,
                                              const std::string& outcome) {
    const ksef::KsefError& error = run.result.error();
    std::string text = error.to_string();
    // What the invoice shows: a Polish sentence; the transport's words stay in the log.
    std::string shown = error.user_text();
    send_core_logger()->error("Invoice {} send failed: {}", ctx.invoice_id, text);
    const bool active = ctx.state.company_id() == ctx.company_id;
    if (auto same = ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    const db::Pool pool = ctx.state.db();

    if (error.kind == ksef::KsefError::Kind::Other) {
        if (!renewal_failure_means_expiry(error.message)) {
            // KSeF was unreachable or rate limited during the renewal: the session is not to blame.
        } else if (active) {
            emit_auth_expired(ctx.sink, ctx.environment);
        } else {
            send_core_logger()->warn(
                "Invoice {}: KSeF session of company {} expired (not the active company, no auth-expired "
                "banner)",
                ctx.invoice_id, ctx.company_id);
        }
    }

    // A refusal of permissions blocks the company's queue until its login data change, on
    // every route: the send's, a status question's, a session list's.
    const bool permission = error.denies_permission();
    if (permission) {
        if (error.kind != ksef::KsefError::Kind::Other) text = ksef::KsefError::permission_denied(error.message).message;
        shown = text;
        ksef::note_credential_failure(pool, ctx.sink, ctx.company_id, text, std::nullopt);
    }

    if (run.stage == FlowStage::sent || run.stage == FlowStage::send_unknown) {
        const char* const left = ctx.marked == KsefStatus::pending ? "czeka na wynik przetwarzania w KSeF"
                                                                    : "pozostaje w stanie wysyłania";
        // The cause's own sentence; a transport's advice to try again later is this sentence's.
        std::string cause = shown;
        const bool own_sentence =
            error.kind == ksef::KsefError::Kind::Other || error.kind == ksef::KsefError::Kind::AuthRejected;
        if (const auto end = cause.find(". "); !own_sentence && end != std::string::npos) cause.resize(end);
        while (!cause.empty() && cause.back() == '.') cause.pop_back();
        const std::string opening =
            permission          ? shown + " Faktura "
            : error.ends_work() ? std::string(
                                      "Przerwano, bo program kończy pracę, zanim KSeF potwierdził wynik wysyłki. "
                                      "Faktura ")
                                : "Nie udało się potwierdzić wyniku wysyłki w KSeF: " + cause + ". Faktura ";
        const std::string unsettled = opening + left + " i zostanie sprawdzona ponownie, bez drugiej wysyłki.";
        std::optional<std::string> failed;
        if (run.invoice_reference)
            failed = execute(pool,
                             "UPDATE invoices SET ksef_reference_number = ?, ksef_send_error = ?, updated_at = "
                             "datetime('now') WHERE id = ? AND company_id = ?",
                             *run.invoice_reference, unsettled, ctx.invoice_id, ctx.company_id);
        else
            failed = execute(pool,
                             "UPDATE invoices SET ksef_send_error = ?, updated_at = datetime('now') WHERE id = ? AND "
                             "company_id = ?",
                             unsettled, ctx.invoice_id, ctx.company_id);
        if (failed)
            send_core_logger()->error("Invoice {}: the send error could not be stored: {}", ctx.invoice_id, *failed);
        return std::unexpected(unsettled);
    }

    // A 400 with KSeF's code about the document: the same document would be refused again, so
    // the refusal is the invoice's verdict. A code about the session or the key, left after the
    // flow's second run, is no verdict on the invoice.
    if (error.refuses_document()) return store_rejection(ctx, std::nullopt, error.refusal_text());
    // A 400 without KSeF's code would refuse the same request at every pass: it is the
    // invoice's refusal once, not a retry without end.
    if ((error.kind == ksef::KsefError::Kind::Http || error.kind == ksef::KsefError::Kind::Api) &&
        error.status == 400 && error.code.empty())
        return store_rejection(ctx, std::nullopt,
                               "KSeF odrzucił żądanie wysyłki tej faktury (HTTP 400, bez kodu błędu). Sprawdź "
                               "fakturę i dane firmy, a potem wyślij ją ponownie.");

    // Nothing of the invoice reached KSeF (or KSeF dropped it): whatever refused the exchange,
    // a rate limit, an outage, the session, the invoice goes back where it was with the reason.
    // One an earlier send left unsettled whose document KSeF refused for the login's
    // permissions goes back to the queue, which waits for the company's blocker to be lifted.
    const bool unsettled_status = ctx.facts.status == KsefStatus::sending || ctx.facts.status == KsefStatus::pending;
    const KsefStatus back_to = permission && unsettled_status ? KsefStatus::ready_to_send : ctx.facts.status;
    // Cut off by the process's end, the invoice is as it was before the send: no failure of
    // its own to show.
    const std::optional<std::string> stored = error.ends_work() ? std::nullopt : std::optional<std::string>(shown);
    if (auto failed =
            execute(pool,
                    "UPDATE invoices SET ksef_status = ?, ksef_send_error = NULLIF(?, ''), updated_at = "
                    "datetime('now') WHERE id = ? AND company_id = ?",
                    std::string(records::to_code(back_to)), stored.value_or(""), ctx.invoice_id, ctx.company_id))
        return std::unexpected(util::log_and_err(
            "Wysyłka zakończyła się błędem (" + shown +
                "), a następnie nie udało się zaktualizować statusu faktury. Odśwież listę faktur ręcznie lub ponów "
                "wysyłkę.",
            *failed));
    emit_status_changed(ctx.sink, ctx.invoice_id, ctx.marked, back_to, std::nullopt, std::nullopt, stored);
    // The caller reads the error's kind from its text (a rate limit's wait, a login's refusal).
    return std::unexpected(text);
}

}  // namespace

util::Result<void> ensure_env_unchanged(const app_state::AppState& state, std::uint64_t expected_generation,
                                        std::int64_t invoice_id, std::optional<std::string_view> outcome,
                                        std::string_view message) {
    if (state.environment_generation.load() == expected_generation) return {};
    if (outcome)
        send_core_logger()->warn(
            "KSeF send: zmiana środowiska w trakcie wysyłki faktury {} — wynik wysyłki bez zapisu i zdarzeń w bazie "
            "nowego środowiska: {}",
            invoice_id, *outcome);
    else
        send_core_logger()->warn(
            "KSeF send: zmiana środowiska w trakcie wysyłki faktury {} — bez zapisu i zdarzeń w bazie nowego "
            "środowiska",
            invoice_id);
    return std::unexpected(std::string(message));
}

std::string describe_send_outcome(const ksef::KsefResult<SendFlowResult>& result) {
    if (!result) return "błąd: " + result.error().to_string();
    return std::visit(
        [](const auto& outcome) -> std::string {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, Accepted>)
                return "przyjęta, numer KSeF " + outcome.ksef_number + ", numer referencyjny " +
                       outcome.reference_number + ", sesja " + outcome.session_reference_number;
            else if constexpr (std::is_same_v<T, Processing>)
                return "w przetwarzaniu, numer referencyjny " + outcome.reference_number;
            else
                return "odrzucona, numer referencyjny " + outcome.reference_number + ", powód: " + outcome.reason;
        },
        *result);
}

namespace {

// The stored outcome of a flow, or of the settling of an earlier one.
util::Result<SendInvoiceResult> store_outcome(const SendContext& ctx, const SendFlowRun& run, bool settling) {
    const std::string outcome = describe_send_outcome(run.result);
    if (auto same =
            ensure_env_unchanged(ctx.state, ctx.generation, ctx.invoice_id, outcome, kEnvironmentChangedDuring);
        !same)
        return std::unexpected(same.error());
    track_ksef_outage(!run.result && is_outage_failure(run.result.error()), ctx.state, ctx.sink);
    if (!run.result) return store_failure(ctx, run, outcome);
    return std::visit(
        [&](const auto& result) -> util::Result<SendInvoiceResult> {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, Accepted>)
                return store_accepted(ctx, result, run.access_token, outcome);
            else if constexpr (std::is_same_v<T, Processing>)
                return settling ? store_still_processing(ctx, result, outcome) : store_pending(ctx, result, outcome);
            else
                return store_rejected(ctx, result, outcome);
        },
        *run.result);
}

// The longest KSeF is given to store or refuse a document it took.
constexpr std::chrono::hours kLongestProcessing{24};

// An invoice with no session to ask: its document could have left from its row's last change
// (the "sending" mark) on, and been stored at the latest the longest processing later.
util::Result<StoredWindow> unaskable_window(const InvoiceFacts& facts) {
    std::string stamp = facts.updated_at;
    if (stamp.size() == 19 && stamp[10] == ' ') stamp = stamp.substr(0, 10) + "T" + stamp.substr(11) + "Z";
    auto changed = util::parse_rfc3339(stamp);
    if (!changed) {
        send_core_logger()->error("Invoice {}: updated_at '{}' unreadable: {}", facts.invoice_number, facts.updated_at,
                                  changed.error());
        return std::unexpected("Nie można ustalić, kiedy faktura " + facts.invoice_number +
                               " mogła trafić do KSeF, więc aplikacja jej nie wyśle ponownie. Sprawdź ją w KSeF.");
    }
    return StoredWindow{.stored_from = *changed - std::chrono::days{1},
                        .stored_by = *changed + kLongestProcessing,
                        .why = "Aplikacja nie zna sesji wysyłki faktury " + facts.invoice_number};
}

// The retry of an invoice with no session to ask found no answer that can see it: it stays as
// it is, with the sentence. The row's change time stays too: it bounds when the document left.
util::Result<SendInvoiceResult> keep_unaskable(const SendContext& ctx, const ksef::KsefError& error) {
    if (error.denies_permission()) {
        ksef::note_credential_failure(ctx.state.db(), ctx.sink, ctx.company_id, error.message, std::nullopt);
        return std::unexpected(error.message);
    }
    std::string text = error.user_text();
    while (!text.empty() && text.back() == '.') text.pop_back();
    text += ". Do tego czasu faktura nie zostanie wysłana ponownie; potem użyj znowu „Ponów wysyłanie”.";
    if (auto failed = execute(ctx.state.db(), "UPDATE invoices SET ksef_send_error = ? WHERE id = ? AND company_id = ?",
                              text, ctx.invoice_id, ctx.company_id))
        send_core_logger()->error("Invoice {}: the settling's text could not be stored: {}", ctx.invoice_id, *failed);
    emit_status_changed(ctx.sink, ctx.invoice_id, ctx.facts.status, ctx.facts.status, std::nullopt, std::nullopt, text);
    return std::unexpected(text);
}

util::Result<SendInvoiceResult> send_or_settle(app_state::AppState& state, core_events::EventSink& sink,
                                               std::uint64_t expected_generation, std::int64_t company_id,
                                               std::int64_t invoice_id, bool accept_duplicate,
                                               db::CommitSync outcome_sync, QueuedInvoice* queued, bool unsettled,
                                               const SettleOptions& settle) {
    if (auto same = ensure_env_unchanged(state, expected_generation, invoice_id, std::nullopt, kEnvironmentChangedBefore);
        !same)
        return std::unexpected(same.error());
    const records::KsefEnvironment environment = state.environment.get();
    // A settling waits for the groups of every question it may ask, not the send's alone.
    if (unsettled)
        if (auto blocked = rate_limit_block_message(state, company_id, ksef::settle_groups))
            return std::unexpected(std::move(*blocked));
    // A settling asks KSeF itself; a plain send reports what another send already stored.
    if (!queued && !unsettled) {
        auto earlier = earlier_outcome(state.db(), company_id, invoice_id);
        if (!earlier) return std::unexpected(earlier.error());
        if (auto& stored = *earlier) {
            send_core_logger()->info("KSeF send invoice {}: already {} by an earlier send, nothing sent", invoice_id,
                                     stored->ksef_status);
            return std::move(*stored);
        }
    }
    auto token = ensure_authenticated_for(state, company_id);
    if (!token) {
        // The login is the first call of a send: KSeF unreachable here counts like anywhere else.
        if (is_outage_error_string(token.error())) track_ksef_outage(true, state, sink);
        return std::unexpected(token.error());
    }

    auto facts = load_and_check(state, expected_generation, company_id, invoice_id, queued, unsettled);
    if (!facts) return std::unexpected(facts.error());

    auto client = ensure_ksef_client(state, environment);
    if (!client) return std::unexpected(client.error());
    auto key = (*client)->fetch_mf_session_key();
    if (!key) {
        // So does the Ministry's key.
        if (is_outage_failure(key.error())) track_ksef_outage(true, state, sink);
        if (key.error().kind == ksef::KsefError::Kind::RateLimited)
            record_rate_limit_block_guarded(state, company_id, key.error().rate_group, key.error().retry_after_secs,
                                            expected_generation);
        send_core_logger()->error("KSeF send invoice {}: the Ministry's public key: {}", invoice_id,
                                  key.error().to_string());
        if (key.error().ends_work()) return std::unexpected(key.error().message);
        return std::unexpected(key.error().key_fetch_failure("zaszyfrowania faktury do wysyłki"));
    }

    SendFlowInput input{.state = &state,
                        .client = client->get(),
                        .session_key = &*key,
                        .sink = &sink,
                        .company_id = company_id,
                        .generation = expected_generation,
                        .invoice_id = invoice_id,
                        .access_token = *token,
                        .xml = facts->xml,
                        .invoice_number = facts->invoice_number,
                        .seller_nip = facts->nip,
                        .issue_date = facts->issue_date,
                        .accept_duplicate = accept_duplicate,
                        .sent_hashes = facts->sent_hashes,
                        .before_invoice_leaves = {}};
    const SendContext ctx{state,  sink,     expected_generation, company_id, invoice_id, environment,
                          *facts, **client, outcome_sync};

    // An earlier send left this invoice without a known outcome: KSeF is asked what it holds of
    // the document, and only a session that lacks it lets the document go out again. A row that
    // names no session never had its document leave under this scheme (its mark was written, its
    // session was not), or comes from before it: then KSeF's duplicate answer, by the document's
    // bytes, is what keeps a second copy out.
    const auto& stored_session = facts->session_reference;
    const auto& stored_hash = facts->document_hash;
    if (unsettled && facts->xml_stored && stored_session && stored_hash && *stored_hash == sha256_of(facts->xml)) {
        input.status_polls = settle.status_polls;
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the condition above checked it; nothing since changes it
        SettleRun asked = settle_by_asking(input, *stored_session, facts->invoice_reference);
        if (asked.settled) {
            // Nothing was marked: the row still holds the status the earlier send left.
            SendContext settling = ctx;
            settling.marked = facts->status;
            return store_outcome(settling, *asked.settled, true);
        }
        input.access_token = token.value();
        input.status_polls = SettleOptions{}.status_polls;
    } else if (unsettled && !settle.send_when_unaskable) {
        send_core_logger()->warn("KSeF send invoice {}: no session or document to ask KSeF about, left as it is",
                                 invoice_id);
        return std::unexpected(std::string(kCannotAsk));
    } else if (unsettled && (facts->status == KsefStatus::pending || stored_session)) {
        // The user's retry of an invoice with no session to ask: one restored from a copy made
        // while it was sent (which the restore leaves 'pending'), or whose stored document is
        // not the one sent. KSeF's stored invoices are asked, and it goes again only once they
        // are complete past the moment its document could have been stored. One left 'sending'
        // without a session never had its document leave: the session is written before it.
        auto window = unaskable_window(*facts);
        if (!window) return std::unexpected(window.error());
        SettleRun asked = settle_without_session(input, *window);
        if (asked.settled) {
            if (asked.settled->result) {
                SendContext settling = ctx;
                settling.marked = facts->status;
                return store_outcome(settling, *asked.settled, true);
            }
            return keep_unaskable(ctx, asked.settled->result.error());
        }
        input.access_token = token.value();
    }

    if (auto same = ensure_env_unchanged(state, expected_generation, invoice_id, std::nullopt, kEnvironmentChangedBefore);
        !same)
        return std::unexpected(same.error());
    // In the queue the mark's flush overlaps the opening of the session.
    std::shared_future<util::Result<void>> mark_flushed;
    if (auto marked = mark_sending(state.db(), company_id, invoice_id, *facts, queued != nullptr, unsettled,
                                   outcome_sync, mark_flushed);
        !marked) {
        if (marked.error() == kLeftTheQueue || marked.error() == kNotUnsettled)
            return std::unexpected(std::move(marked.error()));
        return std::unexpected(util::log_and_err(kStatusUpdateContext, marked.error()));
    }
    if (facts->status != KsefStatus::sending)
        emit_status_changed(sink, invoice_id, facts->status, KsefStatus::sending, std::nullopt, std::nullopt,
                            std::nullopt);
    // The mark may have stored (or found) the document: what goes out is what it holds now.
    input.xml = facts->xml;
    const std::string document_hash = sha256_of(facts->xml);
    input.before_invoice_leaves = [&](const std::string& session_reference) -> util::Result<void> {
        if (mark_flushed.valid())
            if (auto flushed = mark_flushed.get(); !flushed) return flushed;
        return store_session(state.db(), company_id, invoice_id, session_reference, document_hash);
    };
    SendFlowRun run = execute_send_flow(input);

    // Refusals before KSeF took the invoice that a second flow answers, each at most once: a 401
    // (the session renewed), a code that names the session (a new one opened), a code that
    // names the Ministry's key (its list fetched again). After KSeF took it, a second send
    // would only meet a duplicate.
    bool renewed = false;
    bool new_session = false;
    bool new_key = false;
    std::optional<crypto::RsaPublicKey> fresh_key;
    while (!run.result && run.stage == FlowStage::not_sent) {
        const ksef::KsefError& error = run.result.error();
        if (error.kind == ksef::KsefError::Kind::Http && error.status == 401 && !renewed) {
            renewed = true;
            send_core_logger()->warn("KSeF send invoice {}: got 401, attempting re-auth and retry", invoice_id);
            if (auto same = ensure_env_unchanged(state, expected_generation, invoice_id, std::nullopt,
                                                 kEnvironmentChangedDuring);
                !same)
                return std::unexpected(same.error());
            auto token_again = reauth_on_401_for(state, company_id);
            if (!token_again) {
                send_core_logger()->error("KSeF send invoice {}: re-authentication after 401 failed: {}", invoice_id,
                                          token_again.error());
                run.result = std::unexpected(ksef::KsefError::other(
                    "Ponowne uwierzytelnienie nie powiodło się po błędzie 401: " + token_again.error()));
                break;
            }
            input.access_token = *token_again;
        } else if (error.refuses_session() && !new_session) {
            new_session = true;
            send_core_logger()->warn("KSeF send invoice {}: KSeF refused the session ({}), sending in a new one",
                                     invoice_id, error.to_string());
        } else if (error.refuses_key() && !new_key) {
            new_key = true;
            send_core_logger()->warn(
                "KSeF send invoice {}: KSeF does not know the key the session key was wrapped with ({}), "
                "fetching its keys again",
                invoice_id, error.to_string());
            (*client)->forget_mf_keys();
            auto again = (*client)->fetch_mf_session_key();
            if (!again) {
                send_core_logger()->error("KSeF send invoice {}: the Ministry's keys could not be fetched again: {}",
                                          invoice_id, again.error().to_string());
                break;
            }
            fresh_key = std::move(*again);
            input.session_key = &*fresh_key;
        } else {
            break;
        }
        if (auto same =
                ensure_env_unchanged(state, expected_generation, invoice_id, std::nullopt, kEnvironmentChangedDuring);
            !same)
            return std::unexpected(same.error());
        run = execute_send_flow(input);
        if (!run.result)
            send_core_logger()->error("KSeF send invoice {}: the flow run again also failed: {}", invoice_id,
                                      run.result.error().to_string());
    }

    // The mark may not be on the disk: nothing went out, and the invoice stays 'sending' for the
    // recovery of interrupted sends, which finds no session written beside it.
    if (mark_flushed.valid() && !mark_flushed.get())
        return std::unexpected(util::log_and_err(kStatusUpdateContext, mark_flushed.get().error()));
    return store_outcome(ctx, run, false);
}

}  // namespace

util::Result<SendInvoiceResult> send_invoice_core(app_state::AppState& state, core_events::EventSink& sink,
                                                  std::uint64_t expected_generation, std::int64_t company_id,
                                                  std::int64_t invoice_id, bool accept_duplicate,
                                                  db::CommitSync outcome_sync, QueuedInvoice* queued) {
    return send_or_settle(state, sink, expected_generation, company_id, invoice_id, accept_duplicate, outcome_sync,
                          queued, false, SettleOptions{});
}

util::Result<SendInvoiceResult> settle_unfinished_send(app_state::AppState& state, core_events::EventSink& sink,
                                                       std::uint64_t expected_generation, std::int64_t company_id,
                                                       std::int64_t invoice_id, SettleOptions options) {
    return send_or_settle(state, sink, expected_generation, company_id, invoice_id, true, db::CommitSync::on_commit,
                          nullptr, true, options);
}

std::string still_processing_text(std::string_view invoice_number) {
    return "KSeF jeszcze przetwarza fakturę " + std::string(invoice_number) +
           "; jej wynik zostanie sprawdzony ponownie, bez drugiej wysyłki.";
}

void try_auto_send_email(const db::Pool& pool, const std::filesystem::path& data_dir, std::int64_t company_id,
                         std::int64_t invoice_id) {
    bool wanted = false;
    if (auto conn = pool.acquire())
        wanted = auto_email_wanted(**conn, company_id);
    else
        send_core_logger()->error("Auto-send: błąd odczytu konfiguracji SMTP: {}", conn.error());
    if (!wanted) return;
    if (auto email = auto_email_config(pool, company_id))
        post_auto_email(pool, data_dir, company_id, invoice_id, std::move(*email));
}

const records::RecordSpec<SendInvoiceResult>& SendInvoiceResult::json_spec() {
    using records::field;
    using Self = SendInvoiceResult;
    static const auto spec = records::record_spec<Self>(
        "SendInvoiceResult", field("ksef_status", &Self::ksef_status),
        field("ksef_reference_number", &Self::ksef_reference_number), field("ksef_number", &Self::ksef_number),
        field("error", &Self::error), field("upo_warning", &Self::upo_warning));
    return spec;
}

}  // namespace fakton::ksef_send
