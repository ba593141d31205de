/*
 * Stores parsed KSeF invoices in the database, many documents per transaction. ChunkStore takes a
 * pooled connection, opens one transaction and passes each document to store_document, which picks
 * the profile and then parks, skips, updates or inserts it. Errors travel back as text in
 * util::Result, and the package keeps enough of each open group to undo it and store it again.
 * Events and follow-up tasks wait in a list until the commit has succeeded. A caller begins a
 * store, stores documents, may ask for an interruption, and commits; store_parsed_invoice does all
 * of that for a single document.
 */
#include "ksef_sync/store.hpp"

#include <span>
#include <variant>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "commands/invoices/numbering.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/number_clashes.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "integrations/dispatch.hpp"
#include "invoice_xml/import_payload.hpp"
#include "invoice_xml/profile_routing.hpp"
#include "ksef/upo.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

constexpr const char* kTarget = "app_lib::ksef::sync::store";
auto logger() { return util::log::get(kTarget); }

using invoice_xml::ParsedContractor;
using invoice_xml::ParsedInvoice;
using invoice_xml::TaxIdType;

// A failure that ends the call: the text, and whether it is logged when made.
std::string fail(std::string_view context, std::string_view cause, bool logged = true) {
    // The routing and parking steps pass logged as false, so their failures are not logged at this
    // point and reach the caller as plain "context: cause" text.
    if (logged) return util::log_and_err(context, cause);
    return std::string(context) + ": " + std::string(cause);
}

// An empty optional is bound as NULL explicitly rather than skipped. sqlite3_reset keeps earlier
// bindings, so in a loop over one prepared statement a skipped parameter would carry the previous
// row's value into the next row.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value) st.bind(index, *value);
    else st.bind(index);
}
void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& value) {
    if (value) st.bind(index, *value);
    else st.bind(index);
}

// Reduces an identifier to its digits so that differently written forms compare equal:
// "123-456-78-90" and "PL1234567890" both give "1234567890". Text without digits gives an empty
// string, which callers have to treat as "nothing to compare".
std::string ascii_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

enum class Routing { Off, On };

// Anything but the exact stored text "true" means Off: a missing row, "false", an unexpected value
// such as "TRUE" (with a warning) and a failed read (with an error in the log). A broken
// preference therefore leaves documents in the company being synced and never stops the sync.
Routing read_routing(db::Connection& conn) {
    static constexpr std::string_view key = "split_profiles_by_name";
    auto routing_log = util::log::get("app_lib::ksef::profile_routing");
    try {
        auto st = conn.prepare("SELECT value FROM app_preferences WHERE key = ?");
        st->bind(1, std::string(key));
        if (!st->executeStep()) return Routing::Off;
        const std::string value = st->getColumn(0).getString();
        if (value == "true") return Routing::On;
        if (value != "false") routing_log->warn("Unexpected {} value: '{}', defaulting to false", key, value);
    } catch (const std::exception& e) {
        routing_log->error("Failed to read {} preference: {}", key, e.what());
    }
    return Routing::Off;
}

// The outcome of routing one document. When park_nip is set the caller stores no invoice and does
// not use profile; otherwise profile is the company that receives it.
struct RouteDecision {
    std::int64_t profile = 0;
    std::optional<std::string> park_nip;  // set: park under this NIP
};

// Routing matters only when several active profiles share one NIP. With a missing or blank NIP, or
// at most one active profile for it, the document stays with company_id. With two or more, the
// rule for the party name decides: a match gives that profile, no match asks for parking under the
// NIP.
util::Result<RouteDecision> decide_route(db::Connection& conn, std::int64_t company_id,
                                         const std::optional<std::string>& own_name) {
    RouteDecision decision{.profile = company_id, .park_nip = std::nullopt};
    std::string nip;
    try {
        auto st = conn.prepare("SELECT nip FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (!st->executeStep() || st->getColumn(0).isNull()) return decision;
        nip = std::string(util::text_util::trim(st->getColumn(0).getString()));
    } catch (const std::exception& e) {
        return std::unexpected(fail("Błąd odczytu NIP profilu " + std::to_string(company_id), e.what(), false));
    }
    if (nip.empty()) return decision;
    try {
        auto st = conn.prepare("SELECT COUNT(*) AS n FROM company_config WHERE nip = ? AND is_active = 1");
        st->bind(1, nip);
        // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the
        // result of the step needs no check before the column is read.
        st->executeStep();
        if (st->getColumn(0).getInt64() <= 1) return decision;
    } catch (const std::exception& e) {
        return std::unexpected(fail("Błąd liczenia profili dla NIP " + nip, e.what(), false));
    }
    // A document without a party name is looked up under an empty name instead of being treated as
    // an error.
    auto rule = invoice_xml::route_company_for_name(conn, nip, own_name.value_or(""));
    if (!rule) return std::unexpected(fail("Błąd odczytu mapy routingu dla NIP " + nip, rule.error(), false));
    if (const auto& profile = *rule) decision.profile = *profile;
    else decision.park_nip = nip;
    return decision;
}

std::optional<std::string> tax_value(const ParsedContractor& party) { return party.tax_id_value; }

// SQLite exceptions are not caught here; store_document calls this inside its own try block and
// turns them into an error. It is asked only for issued documents, and only after the search by
// KSeF number found nothing.
std::optional<std::int64_t> find_sent_without_number(db::Connection& conn, std::int64_t profile,
                                                     const ParsedInvoice& parsed) {
    // An invoice this system sent whose KSeF number never reached the database (the process
    // ended between the acceptance and the write, a lost reply stored as a failure, a recovery
    // that found KSeF unreachable and put it back in draft): same number and issue date,
    // issued, no KSeF number, and either a status that means it went to KSeF or, in any other
    // status it can hold while KSeF has it, the very document KSeF holds.
    auto st = conn.prepare(
        "SELECT id FROM invoices WHERE company_id = ? AND document_kind = 'invoice' AND direction = 'issued' "
        "AND ksef_number IS NULL AND invoice_number = ? AND issue_date = ? AND (ksef_status IN ('sending', "
        "'pending', 'accepted') OR (ksef_status IN ('draft', 'ready_to_send', 'rejected') AND xml_content = ?)) "
        "ORDER BY id LIMIT 2");
    st->bind(1, profile);
    st->bind(2, parsed.invoice_number);
    st->bind(3, parsed.issue_date);
    st->bind(4, parsed.xml_content);
    std::optional<std::int64_t> found;
    int rows = 0;
    // LIMIT 2 is enough to tell one match from several. With two rows, found holds the second id,
    // but the row count below keeps it from being returned.
    while (st->executeStep()) {
        found = st->getColumn(0).getInt64();
        ++rows;
    }
    if (rows != 1) return std::nullopt;  // ambiguous: leave it to a person
    return found;
}

}  // namespace

// Runs inside the caller's transaction and stops at the first failing line. Lines written before
// the failure stay until the caller rolls back, so an error from here must not be followed by a
// commit of the same work. No lines counts as success.
util::Result<void> insert_line_items(db::Connection& c, std::int64_t invoice_id, const ParsedInvoice& parsed) {
    try {
        if (parsed.line_items.empty()) return {};
        // Every field the line states, so what starts from it (a copy, a correction's before-state)
        // prices it as the document does: the discount (P_10) as the percent that reproduces P_11,
        // a price from gross (P_9B) as that, and the exemption basis (P_19A/B/C) on exempt lines.
        auto st = c.prepare(
            "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, "
            "unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, cn_code, calc_mode, "
            "discount_percent, unit_gross_price, vat_exemption_reason_type, vat_exemption_reason) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& line : parsed.line_items) {
            std::optional<double> discount_percent;
            std::optional<double> unit_gross_price;
            // A line is priced from net or from gross, never both. With a net unit price, a stated
            // discount amount becomes a percent, counting a missing quantity as 1. Without one, a
            // non-zero gross unit price is kept: a line with only a gross price of 123.00 is
            // stored with unit_gross_price 123.00, calc_mode "w_stu" and no discount percent.
            if (line.has_unit_net_price) {
                if (line.discount_amount)
                    discount_percent = invoice_xml::discount_percent_for(line.has_quantity ? line.quantity : 1.0,
                                                                         line.unit_net_price, *line.discount_amount);
            } else if (line.unit_gross_price != 0.0) {
                unit_gross_price = line.unit_gross_price;
            }
            // The exemption basis is stated once for the whole invoice, so it is copied to each
            // line rated "zw". Lines with another rate get NULL, even when the same document has
            // exempt ones.
            const bool exempt = line.vat_rate == "zw" && parsed.vat_exemption_reason_type;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come before the first bind of each round.
            st->reset();
            st->bind(1, invoice_id);
            st->bind(2, static_cast<std::int64_t>(line.line_number));
            st->bind(3, line.is_before_correction ? 1 : 0);
            st->bind(4, line.name);
            bind_opt(*st, 5, line.pkwiu);
            bind_opt(*st, 6, line.gtu_code);
            bind_opt(*st, 7, line.unit);
            st->bind(8, line.quantity);
            st->bind(9, line.unit_net_price);
            st->bind(10, line.net_amount);
            st->bind(11, line.vat_rate);
            st->bind(12, line.vat_amount);
            st->bind(13, line.gross_amount);
            bind_opt(*st, 14, line.cn_code);
            st->bind(15, unit_gross_price ? "w_stu" : "od_stu");
            bind_opt(*st, 16, discount_percent);
            bind_opt(*st, 17, unit_gross_price);
            bind_opt(*st, 18, exempt ? parsed.vat_exemption_reason_type : std::nullopt);
            bind_opt(*st, 19, exempt ? parsed.vat_exemption_reason : std::nullopt);
            st->exec();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fail("Nie udało się zapisać pozycji faktury", e.what()));
    }
    return {};
}

// Writes the summary rows as the document states them, without recomputing them from the lines. As
// with the lines, a failure midway leaves the earlier rows for the caller to roll back.
util::Result<void> insert_vat_summary(db::Connection& c, std::int64_t invoice_id, const ParsedInvoice& parsed) {
    try {
        if (parsed.vat_summary.empty()) return {};
        auto st = c.prepare(
            "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) VALUES (?, "
            "?, ?, ?, ?)");
        for (const auto& row : parsed.vat_summary) {
            st->reset();
            st->bind(1, invoice_id);
            st->bind(2, row.vat_rate);
            st->bind(3, row.net_amount);
            st->bind(4, row.vat_amount);
            st->bind(5, row.gross_amount);
            st->exec();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fail("Nie udało się zapisać podsumowania VAT", e.what()));
    }
    return {};
}

// Accepts exactly ten leading digits followed by a hyphen, after trimming: "1234567890-12345"
// gives "1234567890". Ten digits with no hyphen fail, and so does "12345678901-1", where the run
// of digits is eleven long. What follows the hyphen is not examined.
util::Result<std::string> idwew_nip_prefix(std::string_view idwew) {
    const std::string_view trimmed = util::text_util::trim(idwew);
    std::size_t digits = 0;
    while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
    if (digits == 10 && trimmed.size() >= 11 && trimmed[10] == '-') return std::string(trimmed.substr(0, 10));
    return std::unexpected("Nieprawidłowy format identyfikatora wewnętrznego jednostki '" + std::string(trimmed) +
                           "' — nie można ustalić NIP jednostki do klasyfikacji kierunku faktur. Popraw go "
                           "w ustawieniach firmy.");
}

// False only when the seller's NIP has the same digits as the unit's, which makes the unit the
// seller. With unit "1234567890", a seller "123-456-78-90" gives false and any other NIP gives
// true. True is also the answer when there is nothing to compare: no digits in the unit's NIP, or
// a seller without a NIP.
bool subject3_direction(const ParsedInvoice& parsed, std::string_view unit_nip) {
    const std::string unit = ascii_digits(unit_nip);
    if (unit.empty() || parsed.seller.tax_id_type != TaxIdType::NIP || !parsed.seller.tax_id_value) return true;
    return ascii_digits(*parsed.seller.tax_id_value) != unit;
}

// Copies a kept receipt into the invoice row. No kept receipt is a normal case and changes
// nothing. Failures are logged and swallowed, because the document itself is worth storing without
// its receipt.
void restore_upo_from_cache(db::Connection& conn, std::string_view ksef_number, std::int64_t company_id,
                            std::int64_t invoice_id) {
    std::optional<std::string> ref, code, stamp, qr, upo;
    try {
        auto st = conn.prepare(
            "SELECT ksef_reference_number, verification_code, upo_timestamp, qr_code_url, upo_xml FROM "
            "invoice_upo_data WHERE ksef_number = ? AND company_id = ?");
        st->bind(1, std::string(ksef_number));
        st->bind(2, company_id);
        if (!st->executeStep()) return;
        auto col = [&](int i) -> std::optional<std::string> {
            if (st->getColumn(i).isNull()) return std::nullopt;
            return st->getColumn(i).getString();
        };
        // The values are copied into strings that outlive the SELECT statement, so the read is
        // finished before the UPDATE starts.
        ref = col(0), code = col(1), stamp = col(2), qr = col(3), upo = col(4);
    } catch (const std::exception& e) {
        logger()->warn("Non-fatal: failed to read UPO cache for {}: {}", ksef_number, e.what());
        return;
    }
    try {
        // The stored column comes first in each COALESCE, so a value the invoice already has wins
        // and the kept receipt fills only the NULL ones.
        auto st = conn.prepare(
            "UPDATE invoices SET ksef_reference_number = COALESCE(ksef_reference_number, ?), verification_code = "
            "COALESCE(verification_code, ?), upo_timestamp = COALESCE(upo_timestamp, ?), qr_code_url = "
            "COALESCE(qr_code_url, ?), upo_xml = COALESCE(upo_xml, ?), updated_at = datetime('now') WHERE id = ? AND "
            "company_id = ?");
        bind_opt(*st, 1, ref);
        bind_opt(*st, 2, code);
        bind_opt(*st, 3, stamp);
        bind_opt(*st, 4, qr);
        bind_opt(*st, 5, upo);
        st->bind(6, invoice_id);
        st->bind(7, company_id);
        st->exec();
    } catch (const std::exception& e) {
        logger()->warn("Non-fatal: failed to restore UPO for {}: {}", ksef_number, e.what());
    }
}

namespace {

// The verification code and link computed from the document; nothing (logged) when they cannot be.
std::optional<ksef::LocalVerification> verification_of(std::optional<records::KsefEnvironment> environment,
                                                       std::string_view ksef_number, std::string_view issue_date,
                                                       std::string_view xml) {
    // Without an environment or a document there is nothing to compute from. This is expected, so
    // unlike the failed computation below it is not logged.
    if (!environment || xml.empty()) return std::nullopt;
    // A view over the caller's text, not a copy: the computation sees the very bytes of the
    // document, and the view must not outlive xml.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    auto local = ksef::local_verification(*environment, ksef_number, issue_date, bytes);
    if (!local)
        logger()->warn("Local verification skipped for {}: KSeF number carries no NIP or issue_date '{}' is not "
                       "YYYY-MM-DD",
                       ksef_number, issue_date);
    return local;
}

// Decides how a new row gets its verification values: false lets the INSERT carry the locally
// computed ones, true leaves them NULL for the updates that follow. Answering true after a failed
// read therefore costs at most those extra updates.
bool has_cached_upo(db::Connection& conn, std::string_view ksef_number, std::int64_t company_id) {
    try {
        auto st = conn.prepare("SELECT 1 FROM invoice_upo_data WHERE ksef_number = ? AND company_id = ?");
        st->bind(1, std::string(ksef_number));
        st->bind(2, company_id);
        return st->executeStep();
    } catch (const std::exception&) {
        // The restore after the insert reads it again and logs its own failure.
        return true;
    }
}

}  // namespace

// Fills only what is still NULL, so the order of calls decides which source wins. It has to run
// after restore_upo_from_cache; the other way round, the local code and link would occupy the
// columns and the ones from the kept receipt would be ignored. Failures are logged and do not
// reach the caller.
void fill_local_verification(db::Connection& conn, std::optional<records::KsefEnvironment> environment,
                             std::string_view ksef_number, std::string_view issue_date, std::string_view xml,
                             std::int64_t company_id, std::int64_t invoice_id) {
    auto local = verification_of(environment, ksef_number, issue_date, xml);
    if (!local) return;
    try {
        auto st = conn.prepare(
            "UPDATE invoices SET verification_code = COALESCE(verification_code, ?), qr_code_url = "
            "COALESCE(qr_code_url, ?) WHERE id = ? AND company_id = ? AND document_kind = 'invoice'");
        st->bind(1, local->verification_code);
        st->bind(2, local->url);
        st->bind(3, invoice_id);
        st->bind(4, company_id);
        st->exec();
    } catch (const std::exception& e) {
        logger()->warn("Non-fatal: failed to fill local verification for {}: {}", ksef_number, e.what());
    }
}

namespace {

// What a stored document announces once its transaction has committed.
using Announcement = std::variant<ksef::ReceivedFromSyncPayload, ksef::IssuedSyncedPayload>;

// One document inside the caller's transaction; `announce` is set for a new invoice.
util::Result<StoreOutcome> store_document(db::Connection& c, std::optional<records::KsefEnvironment> environment,
                                          std::int64_t company_id, const std::string& ksef_number,
                                          const ParsedInvoice& parsed, bool received,
                                          std::optional<Announcement>& announce) {
    // From here on each step writes straight into the caller's transaction, and an error return
    // leaves whatever was already written. Undoing it is the caller's task: ChunkStore rolls back
    // to the group's savepoint. The party name is used twice, to choose the profile and as the
    // own_party_name column.
    const std::optional<std::string> own_name = parsed.own_party_name(received);
    const char* direction = received ? "received" : "issued";

    // 3. Routing.
    std::int64_t profile = company_id;
    // With routing off the document stays with company_id and the NIP lookups are not made. The
    // steps after this one use profile, not company_id, since the two differ once a rule has
    // matched.
    if (read_routing(c) == Routing::On) {
        auto route = decide_route(c, company_id, own_name);
        if (!route) return std::unexpected(route.error());
        if (route->park_nip) {
            const std::string& nip = *route->park_nip;
            // No profile has been chosen yet, so the duplicate check covers the profiles that
            // share the NIP. A document that was assigned to one of them earlier is not parked a
            // second time.
            try {
                auto st = c.prepare(
                    "SELECT 1 FROM invoices i JOIN company_config c ON c.id = i.company_id WHERE c.nip = ? AND "
                    "i.ksef_number = ? LIMIT 1");
                st->bind(1, nip);
                st->bind(2, ksef_number);
                if (st->executeStep())
                    return StoreOutcome{.kind = StoreOutcome::Kind::SkippedDuplicate, .company_id = company_id};
            } catch (const std::exception& e) {
                return std::unexpected(fail("Błąd sprawdzania istniejącej faktury w grupie NIP " + nip, e.what(), false));
            }
            try {
                // With OR IGNORE a row that breaks a uniqueness constraint is left out without an
                // error, so parking the same document again still ends as Parked.
                auto st = c.prepare(
                    "INSERT OR IGNORE INTO pending_invoice_assignments (nip, party_name, direction, ksef_ref, raw_xml) "
                    "VALUES (?, ?, ?, ?, ?)");
                st->bind(1, nip);
                st->bind(2, own_name.value_or(""));
                st->bind(3, direction);
                st->bind(4, ksef_number);
                st->bind(5, parsed.xml_content);
                st->exec();
            } catch (const std::exception& e) {
                return std::unexpected(fail("Nie udało się zaparkować faktury do przypisania", e.what(), false));
            }
            logger()->info("KSeF routing: faktura {} (NIP {}) zaparkowana do przypisania profilu", ksef_number, nip);
            // Leaves before the number is marked as synced and with announce unset: a parked
            // document raises no event and does not count as synced for any profile.
            return StoreOutcome{.kind = StoreOutcome::Kind::Parked, .company_id = company_id};
        }
        profile = route->profile;
    }

    // 4. Already synced into the profile.
    try {
        // This looks at the list of synced numbers, not at the invoices. A number recorded there
        // is skipped whether or not an invoice row still carries it, so removing the invoice alone
        // does not bring it back with the next sync.
        auto st = c.prepare("SELECT ksef_number FROM ksef_synced_numbers WHERE company_id = ? AND ksef_number = ?");
        st->bind(1, profile);
        st->bind(2, ksef_number);
        if (st->executeStep()) return StoreOutcome{.kind = StoreOutcome::Kind::SkippedDuplicate, .company_id = profile};
    } catch (const std::exception& e) {
        return std::unexpected(fail("Błąd sprawdzania duplikatów", e.what()));
    }

    // Called as the last write on both the update path and the insert path. It shares their
    // transaction, so a number is recorded together with its invoice or not at all; a number
    // recorded without its invoice would make later syncs skip the document.
    auto mark_synced_number = [&]() -> util::Result<void> {
        try {
            auto st = c.prepare("INSERT OR IGNORE INTO ksef_synced_numbers (company_id, ksef_number) VALUES (?, ?)");
            st->bind(1, profile);
            st->bind(2, ksef_number);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Błąd zapisu numeru deduplikacji", e.what()));
        }
        return {};
    };

    // 5. An invoice of the profile with this KSeF number (or a sent one that never got it).
    std::optional<std::int64_t> existing;
    bool needs_number = false;
    try {
        auto st = c.prepare(
            "SELECT id FROM invoices WHERE ksef_number = ? AND company_id = ? AND document_kind = 'invoice'");
        st->bind(1, ksef_number);
        st->bind(2, profile);
        if (st->executeStep()) existing = st->getColumn(0).getInt64();
        // The fallback by invoice number is tried for issued documents only. A received document
        // has no local sending attempt it could belong to.
        if (!existing && !received) {
            existing = find_sent_without_number(c, profile, parsed);
            needs_number = existing.has_value();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fail("Błąd sprawdzania istniejącej faktury", e.what()));
    }

    if (existing) {
        const std::int64_t id = *existing;
        try {
            // Takes the document as KSeF holds it but keeps local facts. Payment only moves
            // towards paid: an invoice marked paid here stays paid when the document says unpaid,
            // because the CASE then returns the stored value. An existing payment date and KSeF
            // number also stay, while the XML is replaced and an old send error is cleared.
            auto st = c.prepare(
                "UPDATE invoices SET ksef_status = 'synced', xml_content = ?, is_paid = CASE WHEN ? THEN 1 ELSE is_paid "
                "END, payment_date = COALESCE(payment_date, ?), ksef_number = COALESCE(ksef_number, ?), ksef_send_error = "
                "NULL, updated_at = datetime('now') WHERE id = ?");
            st->bind(1, parsed.xml_content);
            st->bind(2, parsed.is_paid ? 1 : 0);
            bind_opt(*st, 3, parsed.payment_date);
            st->bind(4, ksef_number);
            st->bind(5, id);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się zaktualizować faktury " + std::to_string(id), e.what()));
        }
        if (needs_number) {
            logger()->info("KSeF sync: faktura {} (id {}) wysłana wcześniej bez zapisanego numeru KSeF — przypisano {}",
                           parsed.invoice_number, id, ksef_number);
        }
        // The kept receipt goes first and the computed values second, since the first to fill a
        // column keeps it.
        restore_upo_from_cache(c, ksef_number, profile, id);
        fill_local_verification(c, environment, ksef_number, parsed.issue_date, parsed.xml_content, profile, id);
        if (auto marked = mark_synced_number(); !marked) return std::unexpected(marked.error());
        // The lines, VAT rows and other parts of an existing invoice are not rewritten on this
        // path, and announce stays unset, so an update raises no event.
        return StoreOutcome{.kind = StoreOutcome::Kind::Updated, .company_id = profile};
    }

    // 7. The counterparty and its contractor.
    const ParsedContractor* counterparty = received ? &parsed.seller : (parsed.buyer ? &*parsed.buyer : nullptr);
    std::optional<std::int64_t> contractor_id;
    // Links to an active contractor of the chosen profile by NIP only. No match, another kind of
    // tax id or an issued invoice without a buyer leaves contractor_id NULL; no contractor is
    // created, and the party's details are still copied into the invoice row when there is a
    // party.
    if (counterparty && counterparty->tax_id_type == TaxIdType::NIP && counterparty->tax_id_value) {
        try {
            auto st = c.prepare("SELECT id FROM contractors WHERE nip = ? AND company_id = ? AND is_active = 1");
            st->bind(1, *counterparty->tax_id_value);
            st->bind(2, profile);
            if (st->executeStep()) contractor_id = st->getColumn(0).getInt64();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Błąd wyszukiwania kontrahenta", e.what()));
        }
    }

    // 8. Notes and the other descriptions.
    std::optional<std::string> notes;
    nlohmann::json others = nlohmann::json::array();
    for (const auto& [key, value] : parsed.additional_descriptions) {
        // The first "Uwagi" entry becomes the notes and further ones are not stored in either
        // column. Entries "Uwagi"/"A" and "Kolor"/"7" give notes "A" and descriptions
        // [{"key":"Kolor","value":"7"}].
        if (key == "Uwagi") {
            if (!notes) notes = value;
        } else {
            others.push_back(nlohmann::json{{"key", key}, {"value", value}});
        }
    }
    std::optional<std::string> descriptions;
    // With no other entries the column stays NULL rather than holding "[]".
    if (!others.empty()) {
        try {
            // dump throws when a string is not valid UTF-8, so the call can fail on the document's
            // own text and needs its own error path.
            descriptions = others.dump();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się serializować dodatkowych opisów faktury", e.what()));
        }
    }

    // 9. Correction type.
    std::optional<std::string> correction_type;
    if (parsed.correction_type) {
        const std::string& t = *parsed.correction_type;
        // A value outside these three is replaced by NULL with a warning; an odd correction type
        // does not keep the document from being stored.
        if (t == "1" || t == "2" || t == "3") {
            correction_type = t;
        } else {
            logger()->warn("KSeF sync: unexpected TypKorekty '{}' for invoice {}, storing as NULL", t, ksef_number);
        }
    }

    // 10. The invoice row. Without a kept receipt for the number, the row is written with its
    // local verification at once rather than updated after it.
    const bool cached_upo = has_cached_upo(c, ksef_number, profile);
    const std::optional<ksef::LocalVerification> local =
        cached_upo ? std::nullopt : verification_of(environment, ksef_number, parsed.issue_date, parsed.xml_content);
    // An issued invoice whose number another invoice of the company already holds in its year
    // is KSeF's record all the same: it is stored set apart from the unique number index and
    // listed as a clash for the user to look at.
    std::int64_t clash_ordinal = 0;
    std::optional<std::int64_t> first_holder;
    if (!received) {
        // The check has to come before the INSERT: the new row would otherwise be among the
        // holders of the number, and the row needs the ordinal when it is written. An ordinal of 0
        // stands for no clash. Received invoices are not checked, since their numbers are given
        // out by their sellers.
        try {
            if (auto clash = db::issued_number_clash(c, profile, parsed.invoice_number, parsed.issue_date)) {
                first_holder = clash->first_holder;
                clash_ordinal = clash->ordinal;
                logger()->error(
                    "KSeF sync: faktura {} ma numer {}, który ma już faktura id={} z tego roku — zapisana i oznaczona "
                    "jako powtórzony numer",
                    ksef_number, parsed.invoice_number, *first_holder);
            }
        } catch (const std::exception& e) {
            return std::unexpected(fail("Błąd sprawdzania numeru faktury", e.what()));
        }
    }
    std::int64_t invoice_id = 0;
    try {
        auto st = c.prepare(
            "INSERT INTO invoices (ksef_number, direction, invoice_type, invoice_number, issue_date, sale_date, "
            "period_start, period_end, due_date, contractor_id, currency_code, exchange_rate, exchange_rate_date, "
            "exchange_rate_table_no, vat_exchange_rate, net_total, vat_total, gross_total, payment_method, ksef_status, "
            "xml_content, company_id, is_split_payment, is_cash_accounting, is_self_billing, is_reverse_charge, "
            "margin_procedure_type, issue_place, xml_creation_timestamp, contractor_name, contractor_short_name, "
            "contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, "
            "contractor_building_number, contractor_apartment_number, contractor_postal_code, contractor_city, "
            "contractor_country_code, contractor_is_jst, contractor_is_gv, contractor_address_line1, "
            "contractor_address_line2, is_read, is_paid, payment_date, payment_description, system_info, "
            "client_number, additional_descriptions, notes, order_number, order_date, correction_reason, "
            "correction_type, correction_period, own_party_name, verification_code, qr_code_url, number_clash_ordinal) "
            "VALUES (?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'synced', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Numbers the placeholders in column order, so each bind below must stay in the place of
        // its column. ksef_status and is_read are literals in the SQL and take no number:
        // payment_method is 19 and xml_content is 20, although ksef_status stands between them.
        // Adding a column means changing the column list, the VALUES list and the binds at the
        // same position.
        int i = 0;
        auto next = [&]() { return ++i; };
        st->bind(next(), ksef_number);
        st->bind(next(), direction);
        st->bind(next(), std::string(records::as_str(parsed.invoice_type)));
        st->bind(next(), parsed.invoice_number);
        st->bind(next(), parsed.issue_date);
        bind_opt(*st, next(), parsed.sale_date);
        bind_opt(*st, next(), parsed.period_start);
        bind_opt(*st, next(), parsed.period_end);
        bind_opt(*st, next(), parsed.due_date);
        if (contractor_id) st->bind(next(), *contractor_id);
        else st->bind(next());
        st->bind(next(), parsed.currency_code);
        bind_opt(*st, next(), parsed.exchange_rate);
        // The document gives a rate without a day for it here, so the issue date is stored as the
        // rate's date. Without a rate both columns are NULL.
        bind_opt(*st, next(), parsed.exchange_rate ? std::optional<std::string>(parsed.issue_date) : std::nullopt);
        st->bind(next());  // exchange_rate_table_no
        bind_opt(*st, next(), parsed.vat_exchange_rate);
        st->bind(next(), parsed.net_total);
        st->bind(next(), parsed.vat_total);
        st->bind(next(), parsed.gross_total);
        bind_opt(*st, next(), parsed.payment_method);
        st->bind(next(), parsed.xml_content);
        st->bind(next(), profile);
        st->bind(next(), parsed.is_split_payment ? 1 : 0);
        st->bind(next(), parsed.is_cash_accounting ? 1 : 0);
        st->bind(next(), parsed.is_self_billing ? 1 : 0);
        st->bind(next(), parsed.is_reverse_charge ? 1 : 0);
        bind_opt(*st, next(), parsed.margin_procedure_type);
        bind_opt(*st, next(), parsed.issue_place);
        bind_opt(*st, next(), parsed.xml_creation_timestamp);
        // Reads one field of the counterparty, or NULL when there is none, so an issued invoice
        // without a buyer passes through the same binds. It accepts any callable that takes a
        // ParsedContractor, both the lambdas below and tax_value.
        auto party = [&](auto member) -> std::optional<std::string> {
            if (!counterparty) return std::nullopt;
            return member(*counterparty);
        };
        bind_opt(*st, next(), party([](const ParsedContractor& p) -> std::optional<std::string> { return p.name; }));
        st->bind(next());  // contractor_short_name
        // contractor_nip is filled only for a NIP. A party with another kind of identifier has
        // NULL here and is described by the type and value columns that follow.
        bind_opt(*st, next(), party([](const ParsedContractor& p) -> std::optional<std::string> {
                     return p.tax_id_type == TaxIdType::NIP ? p.tax_id_value : std::nullopt;
                 }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) -> std::optional<std::string> {
                     return std::string(invoice_xml::tax_id_type_code(p.tax_id_type));
                 }));
        bind_opt(*st, next(), party(tax_value));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.street; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.building_number; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.apartment_number; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.postal_code; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.city; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) -> std::optional<std::string> { return p.country_code; }));
        // The JST and GV marks describe the counterparty. FA(3) carries them on the buyer
        // only, so a received invoice (whose buyer is the company itself) stores neither.
        const bool jst = !received && parsed.buyer && parsed.buyer->is_jst;
        const bool gv = !received && parsed.buyer && parsed.buyer->is_gv;
        st->bind(next(), jst ? 1 : 0);
        st->bind(next(), gv ? 1 : 0);
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.address_line1; }));
        bind_opt(*st, next(), party([](const ParsedContractor& p) { return p.address_line2; }));
        st->bind(next(), parsed.is_paid ? 1 : 0);
        bind_opt(*st, next(), parsed.payment_date);
        bind_opt(*st, next(), parsed.payment_description);
        bind_opt(*st, next(), parsed.system_info);
        bind_opt(*st, next(), parsed.client_number);
        bind_opt(*st, next(), descriptions);
        bind_opt(*st, next(), notes);
        bind_opt(*st, next(), parsed.order_number);
        bind_opt(*st, next(), parsed.order_date);
        bind_opt(*st, next(), parsed.correction_reason);
        bind_opt(*st, next(), correction_type);
        bind_opt(*st, next(), parsed.correction_period);
        bind_opt(*st, next(), own_name);
        // When a kept receipt exists, local is empty and both columns start as NULL. That is what
        // lets the COALESCE updates after the parts take the receipt's values.
        bind_opt(*st, next(), local ? std::optional(local->verification_code) : std::nullopt);
        bind_opt(*st, next(), local ? std::optional(local->url) : std::nullopt);
        st->bind(next(), clash_ordinal);
        st->exec();
        // Must be read before the next INSERT on this connection, because the clash rows below
        // would change the last row id.
        invoice_id = c.db().getLastInsertRowid();
        if (first_holder) {
            // Lists both invoices, the earlier holder and the new one, each pointing at the
            // earlier holder. The earlier one may be listed already from a previous clash, hence
            // OR IGNORE. The number is stored without surrounding whitespace, and the year is the
            // first four characters of the issue date.
            auto listed = c.prepare(
                "INSERT OR IGNORE INTO invoice_number_clashes (invoice_id, company_id, invoice_number, issue_year, "
                "first_invoice_id) VALUES (?, ?, trim(?, char(32, 9, 10, 11, 12, 13)), substr(?, 1, 4), ?), "
                "(?, ?, trim(?, char(32, 9, 10, 11, 12, 13)), substr(?, 1, 4), ?)");
            int k = 0;
            // Five values per invoice: the earlier holder takes placeholders 1 to 5 and the new
            // invoice 6 to 10. The number and date are the new document's in both rows.
            for (const std::int64_t id : {*first_holder, invoice_id}) {
                listed->bind(++k, id);
                listed->bind(++k, profile);
                listed->bind(++k, parsed.invoice_number);
                listed->bind(++k, parsed.issue_date);
                listed->bind(++k, *first_holder);
            }
            listed->exec();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fail("Nie udało się zapisać faktury", e.what()));
    }

    // 11. The parts.
    for (std::size_t order = 0; order < parsed.bank_accounts.size(); ++order) {
        const auto& account = parsed.bank_accounts[order];
        try {
            // display_order counts from 0 in the order of the document. The account number goes to
            // account_number as written and iban is left NULL; bank_account_id is NULL too, so
            // these rows are not tied to an account kept elsewhere.
            auto st = c.prepare(
                "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, account_name, "
                "account_number, iban, swift, bank_name, opis_rachunku, currency_code, identifier) VALUES (?, ?, NULL, "
                "'bank', NULL, ?, ?, ?, ?, ?, NULL, NULL)");
            st->bind(1, invoice_id);
            st->bind(2, static_cast<std::int64_t>(order));
            st->bind(3, account.account_number);
            st->bind(4);
            bind_opt(*st, 5, account.swift);
            bind_opt(*st, 6, account.bank_name);
            bind_opt(*st, 7, account.opis_rachunku);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się zapisać rachunku bankowego (" + std::to_string(order) +
                                            ") dla faktury " + std::to_string(invoice_id),
                                        e.what()));
        }
    }
    // An amount due is reason enough to store even when the list of adjustments is empty.
    if (!parsed.payment_adjustments.empty() || parsed.amount_due) {
        std::vector<db::models::PaymentAdjustment> adjustments;
        adjustments.reserve(parsed.payment_adjustments.size());
        for (const auto& a : parsed.payment_adjustments)
            adjustments.push_back({.kind = a.kind, .amount = a.amount, .reason = a.reason, .origin = a.origin});
        if (auto stored = db::payment_adjustments::store_parsed(c, invoice_id, adjustments, parsed.amount_due); !stored)
            return std::unexpected(stored.error());
    }
    if (auto lines = insert_line_items(c, invoice_id, parsed); !lines) return std::unexpected(lines.error());
    if (auto rows = insert_vat_summary(c, invoice_id, parsed); !rows) return std::unexpected(rows.error());
    for (const auto& corrected : parsed.corrected_invoices) {
        // A link needs at least the original's number and issue date. An entry lacking either is
        // skipped with a warning, and the correction and its other links are still stored.
        if (!corrected.invoice_number) {
            logger()->warn("KSeF sync: DaneFaKorygowanej missing NrFaKorygowanej for invoice {}", ksef_number);
            continue;
        }
        if (!corrected.issue_date) {
            logger()->warn("KSeF sync: DaneFaKorygowanej missing DataWystFaKorygowanej for invoice {}", ksef_number);
            continue;
        }
        // Stays NULL when the entry has no KSeF number, when the original is not in this profile
        // at this moment, or when the lookup fails. The link is written all the same, and its
        // number, date and KSeF number still tell which invoice was corrected.
        std::optional<std::int64_t> original_id;
        if (corrected.ksef_number) {
            try {
                auto st = c.prepare(
                    "SELECT id FROM invoices WHERE ksef_number = ? AND company_id = ? AND document_kind = 'invoice'");
                st->bind(1, *corrected.ksef_number);
                st->bind(2, profile);
                if (st->executeStep()) original_id = st->getColumn(0).getInt64();
            } catch (const std::exception& e) {
                logger()->warn("KSeF sync: failed to look up original invoice by ksef_number {} for {}: {}",
                               *corrected.ksef_number, ksef_number, e.what());
            }
        }
        try {
            auto st = c.prepare(
                "INSERT OR IGNORE INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                "original_invoice_number, original_issue_date, original_ksef_number) VALUES (?, ?, ?, ?, ?)");
            st->bind(1, invoice_id);
            if (original_id) st->bind(2, *original_id);
            else st->bind(2);
            st->bind(3, *corrected.invoice_number);
            st->bind(4, *corrected.issue_date);
            bind_opt(*st, 5, corrected.ksef_number);
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się zapisać powiązania korekty", e.what()));
        }
    }
    for (std::size_t order = 0; order < parsed.additional_subjects.size(); ++order) {
        const auto& subject = parsed.additional_subjects[order];
        // A missing role is stored as 1 with a warning, so the subject is kept and the column
        // always has a value.
        std::int64_t rola = 1;
        if (subject.rola) rola = *subject.rola;
        else logger()->warn("Podmiot3 '{}': brak wartości Rola, domyślnie 1", subject.name);
        try {
            auto st = c.prepare(
                "INSERT INTO invoice_additional_subjects (invoice_id, name, nip, tax_id_type, tax_id_value, "
                "country_code, street, building_number, apartment_number, postal_code, city, address_line1, "
                "address_line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            st->bind(1, invoice_id);
            st->bind(2, subject.name);
            // Same split as for the counterparty: nip holds a NIP only, while tax_id_type and
            // tax_id_value describe any identifier.
            bind_opt(*st, 3, subject.tax_id_type == TaxIdType::NIP ? subject.tax_id_value : std::nullopt);
            st->bind(4, std::string(invoice_xml::tax_id_type_code(subject.tax_id_type)));
            bind_opt(*st, 5, subject.tax_id_value);
            st->bind(6, subject.country_code);
            bind_opt(*st, 7, subject.street);
            bind_opt(*st, 8, subject.building_number);
            bind_opt(*st, 9, subject.apartment_number);
            bind_opt(*st, 10, subject.postal_code);
            bind_opt(*st, 11, subject.city);
            bind_opt(*st, 12, subject.address_line1);
            bind_opt(*st, 13, subject.address_line2);
            st->bind(14, rola);
            bind_opt(*st, 15, subject.rola_inna);
            bind_opt(*st, 16, subject.opis_roli);
            bind_opt(*st, 17, subject.udzial);
            bind_opt(*st, 18, subject.nr_klienta);
            st->bind(19, static_cast<std::int64_t>(order));
            st->exec();
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się zapisać dodatkowego podmiotu", e.what()));
        }
    }

    // Needed only when the INSERT left the verification columns empty for the kept receipt. The
    // local values then fill what the receipt itself lacked.
    if (cached_upo) {
        restore_upo_from_cache(c, ksef_number, profile, invoice_id);
        fill_local_verification(c, environment, ksef_number, parsed.issue_date, parsed.xml_content, profile, invoice_id);
    }
    if (auto marked = mark_synced_number(); !marked) return std::unexpected(marked.error());

    // 16. Announced after the commit.
    if (received) {
        // The time is left empty because the commit has not happened yet; announce_all puts it in
        // just before the event goes out.
        announce = ksef::ReceivedFromSyncPayload{.invoice_id = invoice_id,
                                                 .ksef_reference_number = ksef_number,
                                                 .sync_timestamp = {},
                                                 .xml_content = parsed.xml_content};
    } else {
        announce = ksef::IssuedSyncedPayload{.invoice_id = invoice_id,
                                             .company_id = profile,
                                             .invoice_number = parsed.invoice_number,
                                             .ksef_reference_number = ksef_number};
    }
    return StoreOutcome{.kind = StoreOutcome::Kind::New, .company_id = profile};
}

}  // namespace

// The documents go in groups under one savepoint each (a savepoint per document costs more
// than the document's own rows). A failing document undoes its group; the group's earlier
// documents are then stored again, so only the failing one is left out.
struct ChunkStore::Impl {
    // A group closes when its 64th document is stored. A larger group means fewer savepoints, but
    // more documents held in memory and more to store again after a failure.
    static constexpr std::size_t kGroupSize = 64;
    // What is needed to store a document a second time. It owns copies of the number and the
    // parsed content, because the references given to store() are not guaranteed to live until a
    // later document fails.
    struct Stored {
        std::int64_t company_id;
        std::string ksef_number;
        ParsedInvoice parsed;
        bool received;
        std::optional<Announcement> announce;
    };

    // Declared before tx, so it is destroyed after it: the transaction ends while the connection
    // it was opened on is still held.
    db::PooledConnection conn;
    std::optional<db::Transaction> tx;
    std::shared_ptr<app_state::AppState> state;
    std::shared_ptr<core_events::EventSink> sink;
    std::optional<records::KsefEnvironment> environment;
    std::vector<Announcement> announcements;
    std::vector<Stored> group;  // stored since the group's savepoint
    bool group_open = false;
    // Once set it is never cleared. Further documents are then refused and commit() fails, so
    // nothing of the package is kept.
    bool broken = false;  // the transaction can no longer be trusted to commit
    int lost_to = 0;      // the SQLite code that ended it, when known
    bool committing = false;

    explicit Impl(db::PooledConnection connection) : conn(std::move(connection)) {}
    // The commit hook holds the address of this object, so it must not be copied to another place.
    // Moving a ChunkStore moves only the pointer and leaves the object where it is.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // The hook has to be removed while the connection is still held. Left in place, it would
        // point to a destroyed object and be called for the commits of whoever uses the connection
        // next.
        if (conn.db().getHandle() != nullptr) sqlite3_commit_hook(conn.db().getHandle(), nullptr, nullptr);
    }

    // Once SQLite has dropped the package's transaction, each later statement on the connection
    // would commit on its own: a synced number or a mark without the invoices before it. No
    // commit but the package's own goes through while the store lives.
    static int refuse_stray_commit(void* self) { return static_cast<Impl*>(self)->committing ? 0 : 1; }
    // SQLite turns a COMMIT into a rollback when the hook returns non-zero. Releasing a savepoint
    // inside the open transaction is not a commit and does not call the hook, so groups can close
    // while committing is false.
    void guard_commits() { sqlite3_commit_hook(conn.db().getHandle(), &Impl::refuse_stray_commit, this); }

    void exec(const char* sql) { conn->prepare(sql)->exec(); }

    // After a full disk, an I/O error or a lack of memory SQLite may end the whole transaction,
    // or only the statement; either way the package is not stored whole, and what follows must
    // not commit piece by piece.
    void note_failure() {
        // Has to be read before another statement runs on the connection and replaces the code.
        // The mask reduces an extended code to its primary one: SQLITE_IOERR_WRITE is 778, and 778
        // & 0xff is 10, which is SQLITE_IOERR.
        const int code = sqlite3_errcode(conn.db().getHandle()) & 0xff;
        if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_NOMEM) {
            // Keeps the first cause, since later failures are usually its consequences and the
            // user is told about this one.
            if (lost_to == 0) lost_to = code;
            broken = true;
        }
        check_transaction();
    }
    void check_transaction() {
        // Autocommit is off while a transaction is open. A non-zero answer means SQLite has ended
        // the package's transaction on its own, even if the last statement reported no error.
        if (sqlite3_get_autocommit(conn.db().getHandle()) != 0) broken = true;
    }

    void close_group() {
        if (!group_open) return;
        // Cleared before the release is tried, so a failed release is not attempted again. The
        // announcements move to the package's list in either case; commit() throws them away if
        // the package is broken.
        group_open = false;
        try {
            exec("RELEASE sync_group");
        } catch (const std::exception& e) {
            logger()->error("KSeF sync: savepoint of a group of documents not released: {}", e.what());
            broken = true;
        }
        for (auto& stored : group)
            if (stored.announce) announcements.push_back(std::move(*stored.announce));
        // After this the group's documents can no longer be undone on their own. They stay or go
        // with the whole transaction.
        group.clear();
    }

    // After a failed document: the group without it.
    void store_group_again() {
        try {
            // ROLLBACK TO undoes the work but keeps the savepoint open, so the documents are
            // stored again under the same one and close_group releases it at the end. If the 11th
            // document fails, all 11 are undone, the first 10 are written again, and the next
            // document starts a new group.
            exec("ROLLBACK TO sync_group");
        } catch (const std::exception& e) {
            logger()->error("KSeF sync: group of documents not rolled back: {}", e.what());
            broken = true;
            return;
        }
        check_transaction();
        for (auto& stored : group) {
            if (broken) return;
            // The earlier announcement names a row id that was rolled back. The second run gives
            // the invoice its own id and sets the announcement anew.
            stored.announce.reset();
            auto again = store_document(*conn, environment, stored.company_id, stored.ksef_number, stored.parsed,
                                        stored.received, stored.announce);
            // The caller has already been told that this document was stored. If it cannot be
            // stored now, that answer would be untrue, so the whole package is given up instead of
            // leaving one document out.
            if (!again) {
                logger()->error("KSeF sync: document {} failed when stored again: {}", stored.ksef_number,
                                again.error());
                note_failure();
                broken = true;
            }
        }
        close_group();
    }

    // Events go out one by one; the outside tools and the number claims get one task each.
    void announce_all() {
        std::vector<ksef::ReceivedFromSyncPayload> received;
        std::vector<ksef::IssuedSyncedPayload> issued;
        // One time for the whole package, taken after the commit; without an application state the
        // system clock is used.
        const std::string stamp =
            util::format_rfc3339_utc(state ? state->clock().now() : std::chrono::system_clock::now());
        for (auto& what : announcements) {
            if (auto* got = std::get_if<ksef::ReceivedFromSyncPayload>(&what)) {
                got->sync_timestamp = stamp;
                // The payload is built before the item is moved into the list below, which leaves
                // the item without its contents.
                if (sink) sink->emit(records::Event::InvoiceReceivedFromSync, core_events::to_payload(*got));
                received.push_back(std::move(*got));
            } else {
                auto& sent = std::get<ksef::IssuedSyncedPayload>(what);
                if (sink) sink->emit(records::Event::InvoiceIssuedSynced, core_events::to_payload(sent));
                issued.push_back(std::move(sent));
            }
        }
        announcements.clear();
        // The events above need only a sink, but the outside tools and number claims work through
        // the application state, so without one the work ends here.
        if (!state) return;
        integrations::dispatch_received_invoices(state, FAKTON_VERSION, received);
        commands::invoices::dispatch_claims_after_sync(state, issued);
    }
};

ChunkStore::ChunkStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move and the destructor are defined here, where Impl is a complete type, as std::unique_ptr
// needs to delete it. A store that was moved from holds no Impl and must not be used again.
ChunkStore::ChunkStore(ChunkStore&&) noexcept = default;
ChunkStore::~ChunkStore() = default;

util::Result<ChunkStore> ChunkStore::begin(const db::Pool& pool, std::shared_ptr<app_state::AppState> state,
                                           std::shared_ptr<core_events::EventSink> sink) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail("Nie udało się rozpocząć transakcji", conn.error()));
    auto impl = std::make_unique<Impl>(std::move(*conn));
    impl->state = std::move(state);
    impl->sink = std::move(sink);
    // Opened on the connection in its final place inside the heap-allocated Impl, so moving the
    // ChunkStore later does not move the connection from under the transaction.
    auto tx = db::Transaction::immediate(*impl->conn);
    if (!tx) return std::unexpected(fail("Nie udało się rozpocząć transakcji", tx.error()));
    impl->tx.emplace(std::move(*tx));
    impl->guard_commits();
    // Read once, so the documents of one package are verified against the same environment.
    // Without a state it stays empty and no local verification is computed.
    if (impl->state) impl->environment = impl->state->environment.get();
    return ChunkStore(std::move(impl));
}

util::Result<StoreOutcome> ChunkStore::store(std::int64_t company_id, std::string_view ksef_number,
                                             const ParsedInvoice& parsed, bool received) {
    Impl& s = *impl_;
    const auto interrupted = [] {
        return std::unexpected(fail("Nie udało się zapisać faktury", "transakcja paczki została przerwana"));
    };
    if (s.broken) return interrupted();
    // The savepoint is opened with the first document of a group, so an empty package has none. If
    // opening it fails, group_open stays false and the next call tries again.
    if (!s.group_open) {
        try {
            s.exec("SAVEPOINT sync_group");
        } catch (const std::exception& e) {
            return std::unexpected(fail("Nie udało się rozpocząć transakcji", e.what()));
        }
        s.group_open = true;
    }
    std::optional<Announcement> announce;
    const std::string number(ksef_number);
    auto outcome = store_document(*s.conn, s.environment, company_id, number, parsed, received, announce);
    if (!outcome) {
        // Comes before anything else touches the connection, because the error code must still be
        // that of the failed document. If the failure broke the transaction, there is no group
        // left worth restoring.
        s.note_failure();
        if (s.broken) return outcome;
        s.store_group_again();
        // Reports the failure of this document, not of the second run. If storing the group again
        // broke the package, that shows in interruption() and in commit().
        return outcome;
    }
    // Needed even after a success: the receipt and verification steps swallow their errors, so
    // SQLite may have ended the transaction without store_document reporting anything.
    s.check_transaction();
    if (s.broken) return interrupted();
    // Skipped and parked documents join the group as well. A rollback undoes the parking rows too,
    // so these documents have to be run again with the others.
    s.group.push_back({.company_id = company_id,
                       .ksef_number = number,
                       .parsed = parsed,
                       .received = received,
                       .announce = std::move(announce)});
    if (s.group.size() >= Impl::kGroupSize) s.close_group();
    return outcome;
}

// What a caller writes through this connection belongs to the package's transaction and becomes
// permanent only with commit(). A COMMIT issued here directly is turned away by the hook.
db::Connection& ChunkStore::connection() { return *impl_->conn; }

std::optional<std::string> ChunkStore::interruption() {
    Impl& s = *impl_;
    // Asks SQLite again, so a transaction that ended since the last document is noticed here and
    // not first at commit. An empty answer means that the package can still be committed.
    if (!s.broken) s.check_transaction();
    if (!s.broken) return std::nullopt;
    switch (s.lost_to) {
        case SQLITE_FULL: return std::string("na dysku zabrakło miejsca na zapis bazy danych (zwolnij miejsce na dysku)");
        case SQLITE_IOERR: return std::string("zapis bazy danych na dysk nie powiódł się (błąd wejścia-wyjścia)");
        case SQLITE_NOMEM: return std::string("zabrakło pamięci na zapis do bazy danych");
        // Covers a package that broke without a disk or memory error being recorded, for example
        // when the savepoint could not be released.
        default: return std::string("baza danych przerwała zapis paczki");
    }
}

util::Result<void> ChunkStore::commit() {
    Impl& s = *impl_;
    // Must come before the check: it releases the open savepoint, may itself mark the package as
    // broken, and moves the last group's announcements into the list.
    s.close_group();
    s.check_transaction();
    if (s.broken) {
        s.announcements.clear();
        return std::unexpected(fail("Nie udało się zatwierdzić transakcji", "transakcja paczki została przerwana"));
    }
    // Opens the hook for this one call. The flag goes back down right after, whether or not the
    // commit succeeded, so later statements on the connection are held back again.
    s.committing = true;
    auto done = s.tx->commit();  // NOLINT(bugprone-unchecked-optional-access): opened with the store
    s.committing = false;
    if (!done) {
        // A failed commit is final for this store. The cause is recorded for interruption(), and
        // the announcements are dropped because the invoices they name were not saved.
        s.note_failure();
        s.broken = true;
        s.announcements.clear();
        return std::unexpected(fail("Nie udało się zatwierdzić transakcji", done.error()));
    }
    // Runs after the commit so that whoever reacts to an event finds the invoice in the database.
    s.announce_all();
    return {};
}

// A package of one document. If storing fails, the function returns without a commit and the store
// is destroyed with its transaction. If the commit fails, its error replaces the outcome, so a
// caller never gets New or Updated for rows that were not kept.
util::Result<StoreOutcome> store_parsed_invoice(const db::Pool& pool, const std::shared_ptr<app_state::AppState>& state,
                                                const std::shared_ptr<core_events::EventSink>& sink,
                                                std::int64_t company_id, std::string_view ksef_number,
                                                const ParsedInvoice& parsed, bool received) {
    auto chunk = ChunkStore::begin(pool, state, sink);
    if (!chunk) return std::unexpected(chunk.error());
    auto stored = chunk->store(company_id, ksef_number, parsed, received);
    if (!stored) return stored;
    if (auto done = chunk->commit(); !done) return std::unexpected(done.error());
    return stored;
}

}  // namespace fakton::ksef_sync
