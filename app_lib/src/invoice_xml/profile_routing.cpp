/*
 * Finds out which company profile should own an invoice that several profiles with the same NIP
 * hold, and folds the copies into one row. The steps feed one another: collect_duplicate_sets
 * lists the NIP and KSeF number pairs, load_dup_rows reads the copies of one pair, plan_dup_set
 * chooses the row to keep without writing, and apply_dup_plan carries the plan out inside a
 * savepoint. The choice depends on the table profile_name_routes, which ties a NIP and a party
 * name to a company. Database errors come back as Polish text in the result, while an empty plan
 * means that the set cannot be resolved yet.
 */
#include "invoice_xml/profile_routing.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "db/models/row_reader.hpp"
#include "db/pool.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::invoice_xml {

namespace {

// The logger is looked up at first use and not while the program's globals are being initialised,
// when logging might not be set up.
const std::shared_ptr<fakton::util::log::Logger>& profile_routing_logger() {
    static const auto instance = util::log::get("app_lib::invoice_xml::profile_routing");
    return instance;
}

// Clamps instead of casting: a plain cast would turn 4294967296 into 0 and -1 into the largest
// count.
std::uint32_t count_of(std::int64_t n) {
    if (n < 0) return 0;
    return n > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

bool filled(const std::optional<std::string>& text) { return text && !util::text_util::is_blank(*text); }

}  // namespace

// Reads by column name, so the query behind `row` must return id, nip, party_name, company_id and
// company_name under exactly these names. A NULL company_name becomes an empty string; a reader's
// exception becomes the error text.
util::Result<ProfileRoute> row_to_profile_route(SQLite::Statement& row) {
    try {
        const db::models::RowReader r(row);
        return ProfileRoute{r.i64("id"), r.text("nip"), r.text("party_name"), r.i64("company_id"),
                            r.opt_text("company_name").value_or("")};
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Nie udało się odczytać trasy profilu: ") + e.what());
    }
}

util::Result<PendingAssignmentGroup> row_to_pending_group(SQLite::Statement& row) {
    try {
        const db::models::RowReader r(row);
        // The flags are true for the value 1 alone. NULL reads as false, and so would a 2, so the
        // query has to deliver 0 or 1 and not a sum. The count is expected in a column named "n".
        return PendingAssignmentGroup{r.text("nip"), r.text("party_name"), count_of(r.i64("n")),
                                      r.opt_i64("has_issued") == 1, r.opt_i64("has_received") == 1};
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Nie udało się odczytać oczekujących faktur: ") + e.what());
    }
}

// Has three outcomes to keep apart: an error when the query fails, an empty optional when no route
// exists, and the company's id. The name is compared as it is given, so the caller has to pass it
// trimmed, as dup_set_name returns it.
util::Result<std::optional<std::int64_t>> route_company_for_name(db::Connection& conn, std::string_view nip,
                                                                 std::string_view party_name) {
    try {
        auto stmt = conn.prepare("SELECT company_id FROM profile_name_routes WHERE nip = ? AND party_name = ?");
        stmt->bind(1, std::string(nip));
        stmt->bind(2, std::string(party_name));
        if (!stmt->executeStep()) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>{stmt->getColumn(0).getInt64()};
    } catch (const std::exception& e) {
        return std::unexpected("Błąd odczytu mapy routingu dla NIP " + std::string(nip) + ": " + e.what());
    }
}

util::Result<std::vector<std::pair<std::string, std::string>>> collect_duplicate_sets(const db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd wyszukiwania duplikatów: " + conn.error());
    try {
        // Counting distinct companies means that two rows within one company do not make a set.
        // Grouping by NIP as well keeps apart the two sides of one sale: if the seller and the
        // buyer are both companies here, they share the KSeF number but not the NIP, and each
        // keeps its row.
        auto stmt = (*conn)->prepare(
            "SELECT c.nip AS nip, i.ksef_number AS ksef_number FROM invoices i JOIN company_config c ON c.id = "
            "i.company_id WHERE i.ksef_number IS NOT NULL GROUP BY c.nip, i.ksef_number HAVING COUNT(DISTINCT "
            "i.company_id) > 1 ORDER BY c.nip, i.ksef_number");
        std::vector<std::pair<std::string, std::string>> sets;
        while (stmt->executeStep()) sets.emplace_back(stmt->getColumn(0).getString(), stmt->getColumn(1).getString());
        return sets;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Błąd wyszukiwania duplikatów: ") + e.what());
    }
}

util::Result<std::vector<DupRow>> load_dup_rows(db::Connection& conn, std::string_view nip,
                                                std::string_view ksef_number) {
    try {
        // Returns all copies under the NIP, including several of one company. The order by id
        // matters to plan_dup_set, where "first" then means the oldest id, and it makes the plan
        // the same on each run over the same data.
        auto stmt = conn.prepare(
            "SELECT i.id, i.company_id, i.direction, i.is_paid, i.payment_date, i.is_read, i.notes, "
            "i.payment_description, i.own_party_name, i.xml_content FROM invoices i JOIN company_config c ON c.id = "
            "i.company_id WHERE c.nip = ? AND i.ksef_number = ? ORDER BY i.id");
        stmt->bind(1, std::string(nip));
        stmt->bind(2, std::string(ksef_number));
        std::vector<DupRow> rows;
        while (stmt->executeStep()) {
            const db::models::RowReader r(*stmt);
            rows.push_back(DupRow{r.i64("id"), r.i64("company_id"), r.text("direction"), r.flag("is_paid"),
                                  r.opt_text("payment_date"), r.flag("is_read"), r.opt_text("notes"),
                                  r.opt_text("payment_description"), r.opt_text("own_party_name"),
                                  r.opt_text("xml_content")});
        }
        return rows;
    } catch (const std::exception& e) {
        return std::unexpected("Błąd odczytu kopii faktury " + std::string(ksef_number) + ": " + e.what());
    }
}

std::optional<std::string> dup_set_name(std::span<const DupRow> copies) {
    // Stored names are tried on all copies before any XML is parsed. A name stored on the last
    // copy therefore wins over one that could be read from the first copy's document, and in the
    // usual case nothing has to be parsed.
    for (const auto& copy : copies) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): filled() checks it
        if (filled(copy.own_party_name)) return std::string(util::text_util::trim(*copy.own_party_name));
    }
    for (const auto& copy : copies) {
        if (!copy.xml_content) continue;
        // The direction tells which party of the document is the company itself. With an unknown
        // value the wrong party's name could be picked and the invoice routed by it, so the copy
        // is passed over.
        if (copy.direction != "received" && copy.direction != "issued") {
            profile_routing_logger()->warn(
                "backfill: faktura id={} ma nieprawidłowy kierunek '{}', pomijam przy ustalaniu nazwy", copy.id,
                copy.direction);
            continue;
        }
        auto parsed = parse_fa3_xml(*copy.xml_content);
        if (!parsed) {
            profile_routing_logger()->warn(
                "backfill: nie udało się sparsować XML faktury id={} przy ustalaniu nazwy: {}", copy.id,
                parsed.error());
            // A document that cannot be parsed does not fail the set; another copy may still yield
            // the name.
            continue;
        }
        // A document without a usable name of the company's own party gives none, and the search
        // goes on with the next copy.
        if (auto name = parsed->own_party_name(copy.direction == "received")) return name;
    }
    return std::nullopt;
}

// Decides and writes nothing. No copies, no name and no route each give an empty plan, which is
// not an error: the set can be planned again once a route for the name has been added.
util::Result<std::optional<DupPlan>> plan_dup_set(db::Connection& conn, std::string_view nip,
                                                  std::span<const DupRow> copies) {
    if (copies.empty()) return std::optional<DupPlan>{};
    const auto name = dup_set_name(copies);
    if (!name) return std::optional<DupPlan>{};
    auto route = route_company_for_name(conn, nip, *name);
    if (!route) return std::unexpected(route.error());
    const auto& company = *route;
    if (!company) return std::optional<DupPlan>{};
    DupPlan plan;
    plan.company_id = *company;
    // Starts from a real id so that the search for the smallest one below has something to compare
    // with; 0 would always win.
    std::int64_t keep = copies.front().id;
    bool owned = false;
    // Prefers a copy that already belongs to the target company. With copies 10 (company 1), 12
    // and 15 (company 2) and a route to company 2, row 12 is kept and 10 and 15 are dropped.
    for (const auto& copy : copies) {
        if (copy.company_id == plan.company_id) {
            keep = copy.id;
            owned = true;
            break;
        }
    }
    if (!owned) {
        // The target company has no copy, so the lowest id is kept and apply_dup_plan moves it
        // there. In the example above, a route to company 3 keeps row 10.
        for (const auto& copy : copies) keep = std::min(keep, copy.id);
    }
    plan.keep_id = keep;
    // Takes a pointer to a member of DupRow and returns the first value that is present and not
    // blank, in the order of the copies.
    auto first_filled = [&](auto member) -> std::optional<std::string> {
        for (const auto& copy : copies) {
            if (filled(copy.*member)) return copy.*member;
        }
        return std::nullopt;
    };
    // The flags are gathered over all copies, the kept one included: an invoice marked paid or
    // read in one profile stays so after the merge.
    for (const auto& copy : copies) {
        if (copy.id != keep) plan.drop_ids.push_back(copy.id);
        plan.any_paid = plan.any_paid || copy.is_paid;
        plan.any_read = plan.any_read || copy.is_read;
    }
    // Each text is searched for on its own, so the date may come from one copy and the notes from
    // another. They are fallbacks, and apply_dup_plan prefers what the kept row already has.
    plan.payment_date = first_filled(&DupRow::payment_date);
    plan.notes = first_filled(&DupRow::notes);
    plan.payment_description = first_filled(&DupRow::payment_description);
    return std::optional<DupPlan>{std::move(plan)};
}

namespace {

// The savepoint is opened, rolled back and released by name, and the three statements must agree
// on it.
constexpr const char* kDupSavepoint = "apply_dup_plan";

// A failed statement of a collapse, already worded with the step it belongs to.
struct StepFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs one step; a database error comes out as `context` followed by its cause.
template <class F>
void step(const std::string& context, F&& body) {
    // The first handler must stay ahead of the second, because StepFailure is itself a
    // std::exception. In the other order, an error already worded would get a second context in
    // front of it.
    try {
        body();
    } catch (const StepFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw StepFailure(context + e.what());
    }
}

std::string keep_context(std::string_view ksef_number) {
    return "Nie udało się zachować kopii faktury " + std::string(ksef_number) + ": ";
}

std::string relink_context(std::string_view table) {
    return "Nie udało się przepiąć powiązań (" + std::string(table) + "): ";
}

std::string drop_context(std::string_view ksef_number) {
    return "Nie udało się usunąć duplikatu faktury " + std::string(ksef_number) + ": ";
}

template <class... A>
int run(db::Connection& conn, std::string_view sql, const A&... args) {
    // Binds the arguments to the placeholders from 1 upwards; the comma fold guarantees the order
    // from left to right. The return value is the number of rows the statement changed itself,
    // without those removed by a cascade.
    auto stmt = conn.prepare(sql);
    int i = 0;
    (stmt->bind(++i, args), ...);
    return stmt->exec();
}

void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
    if (value) {
        stmt.bind(index, *value);
    } else {
        stmt.bind(index);  // NULL
    }
}

// The kept copy's own value when it has one, else the merged one.
std::optional<std::string> merged(const std::optional<std::string>& own, const std::optional<std::string>& planned) {
    // A blank own value counts as missing: "  " gives way to a planned note. With nothing planned,
    // the own value is returned untouched, be it blank or NULL.
    return filled(own) ? own : (planned ? planned : own);
}

// The columns through which other rows point at an invoice; a dropped copy's are moved to the
// kept one.
struct Reference {
    const char* table;
    const char* column;
};
// Table and column names cannot be bound as parameters, so they are pasted into the SQL and have
// to remain constants. A new column that points at an invoice needs an entry here if its rows are
// to follow the kept copy.
constexpr Reference kReferences[] = {
    {"invoice_correction_links", "original_invoice_id"},
    {"invoice_advance_links", "advance_invoice_id"},
    {"recurring_invoices", "last_generated_invoice_id"},
    {"invoice_upo", "invoice_id"},
    {"invoices", "realized_as_invoice_id"},
    {"invoices", "parent_proforma_id"},
};

// The statements of one plan; throws `StepFailure` on a database error.
void apply_dup_plan_steps(db::Connection& conn, const DupPlan& plan, std::string_view ksef_number) {
    // The order of the steps matters: the kept row takes over what it needs while the copies still
    // exist, then links are moved, and a copy is deleted last. Any failure leaves through an
    // exception, and apply_dup_plan undoes the steps done so far.
    const std::int64_t keep = plan.keep_id;

    step(keep_context(ksef_number), [&] {
        std::optional<std::string> payment_date, notes, payment_description;
        {
            // The inner scope lets go of the reading statement before the same row is written.
            auto stmt = conn.prepare("SELECT payment_date, notes, payment_description FROM invoices WHERE id = ?");
            stmt->bind(1, keep);
            // Without this check, a kept row that has vanished would make the UPDATE change
            // nothing, and the remaining copies would be deleted all the same.
            if (!stmt->executeStep()) throw std::runtime_error("brak faktury do zachowania");
            const db::models::RowReader r(*stmt);
            payment_date = r.opt_text("payment_date");
            notes = r.opt_text("notes");
            payment_description = r.opt_text("payment_description");
        }
        // Setting company_id is what moves a kept copy from another profile. The flags can be
        // raised here but not cleared: a 0 from the plan leaves the column as it is.
        auto stmt = conn.prepare(
            "UPDATE invoices SET company_id = ?, is_paid = CASE WHEN ? = 1 THEN 1 ELSE is_paid END, "
            "is_read = CASE WHEN ? = 1 THEN 1 ELSE is_read END, payment_date = ?, notes = ?, payment_description = ?, "
            "updated_at = datetime('now') WHERE id = ?");
        stmt->bind(1, plan.company_id);
        stmt->bind(2, plan.any_paid ? 1 : 0);
        stmt->bind(3, plan.any_read ? 1 : 0);
        bind_opt(*stmt, 4, merged(payment_date, plan.payment_date));
        bind_opt(*stmt, 5, merged(notes, plan.notes));
        bind_opt(*stmt, 6, merged(payment_description, plan.payment_description));
        stmt->bind(7, keep);
        stmt->exec();
        // The document's UPO is kept when only a dropped copy holds it (the copy of the profile
        // that sent it, say): the first such copy's receipt, with the codes the kept one lacks.
        for (const std::int64_t drop : plan.drop_ids) {
            // The conditions on upo_xml make this a change of one row or none: it needs a blank
            // receipt on the kept copy and a filled one on the dropped copy. If the kept copy has
            // its own receipt, no pass changes anything.
            const int carried = run(
                conn,
                "UPDATE invoices SET upo_xml = s.upo_xml, upo_timestamp = COALESCE(invoices.upo_timestamp, "
                "s.upo_timestamp), verification_code = COALESCE(invoices.verification_code, s.verification_code), "
                "qr_code_url = COALESCE(invoices.qr_code_url, s.qr_code_url), ksef_reference_number = "
                "COALESCE(invoices.ksef_reference_number, s.ksef_reference_number) FROM (SELECT upo_xml, "
                "upo_timestamp, verification_code, qr_code_url, ksef_reference_number FROM invoices WHERE id = ?) AS s "
                "WHERE invoices.id = ? AND TRIM(COALESCE(invoices.upo_xml, '')) = '' AND "
                "TRIM(COALESCE(s.upo_xml, '')) <> ''",
                drop, keep);
            if (carried > 0) break;
        }
    });

    // What a dropped copy owns goes with it: its lines, VAT summary, bank accounts, subjects,
    // payment adjustments, attachments and parse-failure marks (all by cascade). Its own advance
    // and correction links are removed first, so that they are neither moved nor in the way of
    // the restricted links below while the copies are deleted.
    step(drop_context(ksef_number), [&] {
        for (const std::int64_t drop : plan.drop_ids) {
            run(conn, "DELETE FROM invoice_advance_links WHERE settlement_invoice_id = ?", drop);
            run(conn, "DELETE FROM invoice_correction_links WHERE correction_invoice_id = ?", drop);
        }
    });

    // Links of other documents and records, and the copy's UPO rows, follow the document to the
    // kept copy. A settlement lists an advance once, so a link it already has to the kept copy
    // wins.
    for (const std::int64_t drop : plan.drop_ids) {
        for (const auto& reference : kReferences) {
            step(relink_context(reference.table), [&] {
                if (std::string_view(reference.table) == "invoice_advance_links") {
                    // If settlement 40 lists both advance 10 and advance 12 and row 12 is kept,
                    // the UPDATE below would list 12 twice. The link from 40 to 10 is removed
                    // first, so this has to run before the UPDATE.
                    run(conn,
                        "DELETE FROM invoice_advance_links WHERE advance_invoice_id = ? AND settlement_invoice_id IN "
                        "(SELECT settlement_invoice_id FROM invoice_advance_links WHERE advance_invoice_id = ?)",
                        drop, keep);
                }
                run(conn,
                    std::string("UPDATE ") + reference.table + " SET " + reference.column + " = ? WHERE " +
                        reference.column + " = ?",
                    keep, drop);
            });
        }
        // Runs after all the references of this copy have been moved; deleted earlier, the row
        // would still have other records pointing at it.
        step(drop_context(ksef_number), [&] {
            // A confirmation token grants one write on the row it was issued for; it is not
            // handed on to another profile's row.
            run(conn, "DELETE FROM agent_confirmations WHERE invoice_id = ?", drop);
            // Exactly one row must go. A 0 means that the copy no longer exists and the plan is
            // out of date, so the whole collapse is given up.
            if (run(conn, "DELETE FROM invoices WHERE id = ?", drop) != 1) {
                throw std::runtime_error("brak kopii id=" + std::to_string(drop));
            }
        });
    }
}

}  // namespace

util::Result<void> apply_dup_plan(db::Connection& conn, const DupPlan& plan, std::string_view ksef_number) {
    // Such a plan would delete the very row into which everything has been merged. It is refused
    // before anything is written.
    if (std::ranges::find(plan.drop_ids, plan.keep_id) != plan.drop_ids.end()) {
        return std::unexpected(keep_context(ksef_number) + "kopia do zachowania jest na liście do usunięcia");
    }
    try {
        // A savepoint works both inside a caller's transaction and without one. In the first case
        // the changes become final only when the caller commits; in the second, the RELEASE below
        // commits them.
        conn.db().exec(std::string("SAVEPOINT ") + kDupSavepoint);
    } catch (const std::exception& e) {
        return std::unexpected(keep_context(ksef_number) + e.what());
    }
    try {
        apply_dup_plan_steps(conn, plan, ksef_number);
        conn.db().exec(std::string("RELEASE ") + kDupSavepoint);
        return {};
    } catch (const std::exception& e) {
        try {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be
            // released as well.
            conn.db().exec(std::string("ROLLBACK TO ") + kDupSavepoint);
            conn.db().exec(std::string("RELEASE ") + kDupSavepoint);
        } catch (const std::exception& rollback) {
            // A failed rollback is logged and not returned, so that the caller still gets the
            // error that caused it.
            profile_routing_logger()->warn("backfill: nie udało się wycofać scalania kopii faktury {}: {}", ksef_number,
                                           rollback.what());
        }
        // A StepFailure already names its step. Other errors, such as a failed RELEASE, get the
        // general context of the kept copy.
        if (dynamic_cast<const StepFailure*>(&e) != nullptr) return std::unexpected(std::string(e.what()));
        return std::unexpected(keep_context(ksef_number) + e.what());
    }
}

// This spec and the five below are local statics: built once, on the first call, with an
// initialisation the language makes thread-safe. The references they return stay valid until the
// program ends.
const records::RecordSpec<ProfileRoute>& ProfileRoute::json_spec() {
    using records::field;
    using S = ProfileRoute;
    static const auto spec = records::record_spec<S>(
        "ProfileRoute", field("id", &S::id), field("nip", &S::nip), field("party_name", &S::party_name),
        field("company_id", &S::company_id), field("company_name", &S::company_name));
    return spec;
}

const records::RecordSpec<PendingAssignmentGroup>& PendingAssignmentGroup::json_spec() {
    using records::field;
    using S = PendingAssignmentGroup;
    // The names here are those of the record and not of the query: the count is read from column
    // "n" by row_to_pending_group but goes out as "count".
    static const auto spec = records::record_spec<S>(
        "PendingAssignmentGroup", field("nip", &S::nip), field("party_name", &S::party_name),
        field("count", &S::count), field("has_issued", &S::has_issued), field("has_received", &S::has_received));
    return spec;
}

const records::RecordSpec<UnmappedName>& UnmappedName::json_spec() {
    using records::field;
    using S = UnmappedName;
    static const auto spec = records::record_spec<S>(
        "UnmappedName", field("nip", &S::nip), field("party_name", &S::party_name), field("count", &S::count));
    return spec;
}

const records::RecordSpec<BackfillPreview>& BackfillPreview::json_spec() {
    using records::field;
    using S = BackfillPreview;
    // A member missing from this list still compiles and is simply absent from the spec, so a new
    // member has to be added here by hand.
    static const auto spec = records::record_spec<S>(
        "BackfillPreview", field("duplicate_sets", &S::duplicate_sets), field("resolved_sets", &S::resolved_sets),
        field("unresolved_sets", &S::unresolved_sets), field("removable_duplicates", &S::removable_duplicates),
        field("unmapped_names", &S::unmapped_names));
    return spec;
}

const records::RecordSpec<BackfillResult>& BackfillResult::json_spec() {
    using records::field;
    using S = BackfillResult;
    static const auto spec = records::record_spec<S>("BackfillResult", field("collapsed_sets", &S::collapsed_sets),
                                                     field("removed_duplicates", &S::removed_duplicates),
                                                     field("unresolved_sets", &S::unresolved_sets));
    return spec;
}

const records::RecordSpec<AssignResult>& AssignResult::json_spec() {
    using records::field;
    using S = AssignResult;
    // The quoted name stands apart from the member pointer. Renaming a member leaves the record's
    // field name as it was, and changing the quoted text changes what readers of the record must
    // look for.
    static const auto spec = records::record_spec<S>("AssignResult", field("stored", &S::stored),
                                                     field("failed", &S::failed), field("failures", &S::failures));
    return spec;
}

}  // namespace fakton::invoice_xml
