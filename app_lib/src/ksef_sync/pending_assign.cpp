/*
 * Binds a pair of NIP and party name to a company profile, then stores the documents that were
 * waiting under that pair. The rule is written first, so it is already in the table when the
 * documents pass through store_parsed_invoice. The queue is then read whole into memory, and each
 * document is parsed, stored and only then removed from the queue. These steps share no
 * transaction: a saved rule remains when a later step fails, and one bad document does not stop
 * the rest.
 */
#include "ksef_sync/pending_assign.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "invoice_xml/derived.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/store.hpp"
#include "util/log.hpp"

namespace fakton::ksef_sync {
namespace {

constexpr std::string_view kTarget = "app_lib::commands::profile_routing";

struct QueuedDocument {
    std::int64_t id = 0;
    std::string direction;
    std::string ksef_ref;
    std::string raw_xml;
};

// The view borrows from the argument, so the optional string must outlive it; passing a temporary
// would leave it dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The rule is saved only for a live profile that carries the NIP: documents of one NIP never
// go to a deleted profile or to a company with another NIP.
util::Result<void> save_rule(const db::Pool& pool, std::string_view nip, std::string_view party_name,
                             std::int64_t company_id) {
    constexpr std::string_view context = "Nie udało się zapisać reguły routingu: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(context) + conn.error());
    try {
        // The SELECT yields a row only if the profile has this id, is active and carries this NIP;
        // otherwise nothing is inserted. When the pair already has a rule, the conflict clause
        // repoints it, so a name routed to company 3 and now assigned to 5 ends with one row for
        // 5.
        auto stmt = (*conn)->prepare(
            "INSERT INTO profile_name_routes (nip, party_name, company_id) SELECT ?, ?, id FROM company_config "
            "WHERE id = ? AND is_active = 1 AND nip = ? ON CONFLICT(nip, party_name) DO UPDATE SET company_id = "
            "excluded.company_id");
        stmt->bind(1, std::string(nip));
        stmt->bind(2, std::string(party_name));
        stmt->bind(3, company_id);
        stmt->bind(4, std::string(nip));
        // Inserting and repointing both count as one changed row, so zero can only mean that the
        // SELECT found no matching profile.
        if (stmt->exec() == 0)
            return std::unexpected(
                fmt::format("{}profil o id {} nie jest aktywną firmą o NIP {}", context, company_id, nip));
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(context) + e.what());
    }
}

util::Result<std::vector<QueuedDocument>> read_queue(const db::Pool& pool, std::string_view nip,
                                                     std::string_view party_name) {
    constexpr std::string_view context = "Błąd odczytu kolejki przypisań: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(context) + conn.error());
    try {
        auto stmt = (*conn)->prepare(
            "SELECT id, direction, ksef_ref, raw_xml FROM pending_invoice_assignments WHERE nip = ? AND party_name = "
            "? ORDER BY id");
        stmt->bind(1, std::string(nip));
        stmt->bind(2, std::string(party_name));
        std::vector<QueuedDocument> queued;
        // Rows are copied out before any is processed, so the deletions made later do not touch a
        // table that is still being stepped through. An empty queue gives an empty list, not an
        // error.
        while (stmt->executeStep())
            queued.push_back({stmt->getColumn(0).getInt64(), stmt->getColumn(1).getString(),
                              stmt->getColumn(2).getString(), stmt->getColumn(3).getString()});
        return queued;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(context) + e.what());
    }
}

// Deletes by row id, so other documents waiting under the same pair stay. The error carries no
// context of its own because the caller logs it together with the KSeF reference.
util::Result<void> unqueue(const db::Pool& pool, std::int64_t id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto stmt = (*conn)->prepare("DELETE FROM pending_invoice_assignments WHERE id = ?");
        stmt->bind(1, id);
        stmt->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

util::Result<invoice_xml::AssignResult> assign_pending_name(const db::Pool& pool,
                                                            const std::shared_ptr<app_state::AppState>& state,
                                                            const std::shared_ptr<core_events::EventSink>& sink,
                                                            std::string_view nip, std::string_view party_name,
                                                            std::int64_t company_id) {
    if (auto saved = save_rule(pool, nip, party_name, company_id); !saved) return std::unexpected(saved.error());
    auto queued = read_queue(pool, nip, party_name);
    if (!queued) return std::unexpected(std::move(queued.error()));

    auto logger = util::log::get(kTarget);
    invoice_xml::AssignResult result;
    // Each pass ends in exactly one of two ways, a failure added or stored raised by one, so the
    // two always sum to the queue's length: five documents with one unparsable and one parked
    // again give stored 3 and failed 2.
    for (const auto& document : *queued) {
        const auto& ref = document.ksef_ref;
        // Checked before received is derived, since any value other than "received" would
        // otherwise be treated as issued.
        if (document.direction != "received" && document.direction != "issued") {
            logger->warn("assign_pending_name: pomijam {} — nieprawidłowy kierunek '{}'", ref, document.direction);
            result.failures.push_back(failure::queued_invalid_direction(
                ref, document.direction, invoice_xml::peek_invoice_identity(document.raw_xml)));
            continue;
        }
        const bool received = document.direction == "received";
        auto parsed = invoice_xml::parse_fa3_xml(document.raw_xml);
        if (!parsed) {
            logger->warn("assign_pending_name: pomijam {} — błąd parsowania XML: {}", ref, parsed.error());
            result.failures.push_back(failure::parse_error(fmt::format("{}.xml", ref), parsed.error(),
                                                           invoice_xml::peek_invoice_identity(document.raw_xml),
                                                           ChunkDirection{ChunkDirection::Fixed{received}}));
            continue;
        }
        const auto counterparty = parsed->counterparty_name(received);
        auto stored = store_parsed_invoice(pool, state, sink, company_id, ref, *parsed, received);
        if (!stored) {
            logger->warn("assign_pending_name: nie udało się zapisać {}: {}", ref, stored.error());
            result.failures.push_back(failure::store_error(fmt::format("{}.xml", ref), parsed->invoice_number,
                                                           view_of(counterparty), stored.error()));
            continue;
        }
        // Parking is a successful return of the store, so it has to be told apart here; falling
        // through would delete a document from the queue that was not saved as an invoice.
        if (stored->kind == StoreOutcome::Kind::Parked) {
            logger->warn("assign_pending_name: {} ponownie zaparkowana zamiast zapisana — pozostawiam w kolejce", ref);
            result.failures.push_back(failure::queued_reparked(ref, parsed->invoice_number, view_of(counterparty)));
            continue;
        }
        // Runs only after the store has succeeded, so a failure cannot lose the document. If the
        // deletion itself fails, the invoice still counts as stored, and the row remains for the
        // next call with this pair.
        if (auto removed = unqueue(pool, document.id); !removed)
            logger->warn("assign_pending_name: zapisano {}, ale nie usunięto z kolejki: {}", ref, removed.error());
        ++result.stored;
    }
    result.failed = static_cast<std::uint32_t>(result.failures.size());
    if (result.failed > 0)
        logger->warn("assign_pending_name (NIP {}, '{}'): zapisano {}, pominięto {}", nip, party_name, result.stored,
                     result.failed);
    return result;
}

}  // namespace fakton::ksef_sync
