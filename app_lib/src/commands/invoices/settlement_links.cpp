/*
 * Writes, reads back and lists candidates for two kinds of invoice link: a settlement to its
 * advances, and a correction to the invoices it corrects. The insert functions check each invoice
 * against the company, type, direction and status rules, then store a copy of its number, KSeF
 * number and, for advances, totals and VAT rows, so a link can be read without the source row. The
 * fetch functions turn those rows into models, and the stored_* functions reduce them to the id
 * and reference lists that the inserts take. The candidate queries filter by nearly the same rules
 * as the inserts, so a change to a rule belongs in both places. The _conn functions run on the
 * caller's connection and open no transaction, while the others take one from the pool for the
 * call.
 */
#include "commands/invoices/settlement_links.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "commands/invoices/mappers.hpp"
#include "db/models/column_read.hpp"
#include "db/models/row_reader.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::InvoiceAdvanceLink;
using db::models::InvoiceCorrectionLink;

constexpr const char* kSettlementLinksLogTarget = "app_lib::commands::invoices::settlement_links";

// The same three types are spelled out in the NOT IN list of get_correctable_invoices. A new
// correcting type has to be added to both, or the list would offer an invoice that the insert then
// refuses.
bool is_correcting_type(std::string_view type) {
    return type == "VAT_CORRECTING" || type == "ADVANCE_CORRECTING" || type == "SETTLEMENT_CORRECTING";
}

// The one-argument bind writes SQL NULL, so an absent value is stored as NULL and not as an empty
// string. An empty string that is present is still bound as text.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
    if (text)
        st.bind(index, *text);
    else
        st.bind(index);
}

// Builds the text kept in advance_vat_summary from the advance's VAT rows as they stand now,
// sorted by rate so that equal rows give equal text. It catches nothing itself: an SQLite
// exception passes to the try block of insert_advance_links_conn.
util::Result<std::string> advance_snapshot_conn(db::Connection& conn, std::int64_t advance_id) {
    auto st = conn.prepare(
        "SELECT vat_rate, net_amount, vat_amount, gross_amount FROM invoice_vat_summary WHERE invoice_id = ? "
        "ORDER BY vat_rate");
    st->bind(1, advance_id);
    std::vector<db::models::InvoiceVatSummary> rows;
    while (st->executeStep()) {
        const db::models::RowReader r(*st);
        // The query doesn't select the row's own id, so 0 fills the field.
        rows.push_back({.id = 0,
                        .invoice_id = advance_id,
                        .vat_rate = r.text("vat_rate"),
                        .net_amount = r.f64("net_amount"),
                        .vat_amount = r.f64("vat_amount"),
                        .gross_amount = r.f64("gross_amount")});
    }
    return db::models::advance_vat_summary_text(rows);
}

// A stored status as the user knows it.
std::string status_in_words(std::string_view status) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWords{{
        {"draft", "szkic"},
        {"local", "zewnętrzna"},
        {"ready_to_send", "do wysłania"},
        {"sending", "w trakcie wysyłki"},
        {"pending", "oczekuje na KSeF"},
        {"accepted", "przyjęta przez KSeF"},
        {"synced", "pobrana z KSeF"},
        {"rejected", "odrzucona"},
    }};
    // A linear search over the fixed table. A code outside it falls through to the Polish word for
    // "unknown", so the user's message still reads as a sentence.
    for (const auto& [code, words] : kWords)
        if (code == status) return std::string(words);
    return "nieznany";
}

}  // namespace

// Handles the ids in order and stops at the first that fails. Links inserted before that point
// stay in the connection's transaction: with ids 4 and 9 where 9 is still a draft, the link to 4
// is already written when the error returns. The caller therefore has to roll back on error if it
// wants all or nothing. An empty span succeeds and writes nothing.
util::Result<void> insert_advance_links_conn(db::Connection& conn, std::int64_t settlement_invoice_id,
                                             std::int64_t company_id, std::span<const std::int64_t> advance_ids) {
    for (const std::int64_t advance_id : advance_ids) {
        try {
            auto st = conn.prepare(
                "SELECT company_id, invoice_type, ksef_status, invoice_number, ksef_number, net_total, vat_total, "
                "gross_total FROM invoices WHERE id = ?");
            st->bind(1, advance_id);
            if (!st->executeStep())
                return std::unexpected(fmt::format("Faktura zaliczkowa o ID {} nie istnieje", advance_id));
            // All columns are copied into locals before the reset below, because column values
            // can't be read once the statement is reset.
            const db::models::RowReader r(*st);
            const std::optional<std::int64_t> owner = r.opt_i64("company_id");
            const std::string type = r.text("invoice_type");
            const std::string status = r.text("ksef_status");
            const std::string number = r.text("invoice_number");
            const std::optional<std::string> ksef_number = r.opt_text("ksef_number");
            const double net = r.f64("net_total");
            const double vat = r.f64("vat_total");
            const double gross = r.f64("gross_total");
            // Ends the read on invoices before further statements run on the same connection.
            st->reset();

            // The owner is optional, so an invoice whose company_id is NULL compares unequal to
            // any company and is refused too.
            if (owner != company_id)
                return std::unexpected(fmt::format("Faktura zaliczkowa {} nie należy do aktywnej firmy", advance_id));
            if (type != "ADVANCE")
                return std::unexpected(
                    fmt::format("Faktura {} nie jest fakturą zaliczkową (typ: {})", advance_id, type));
            // Stricter than for corrections: a pending advance is refused here, while
            // insert_correction_links_conn lets a pending original through.
            if (status != "accepted" && status != "synced")
                return std::unexpected(fmt::format(
                    "Faktura zaliczkowa {} musi być zaakceptowana przez KSeF (status: {})", number, status));

            // Taken only after every check has passed, and on the same connection, so it also sees
            // VAT rows the caller's open transaction has written.
            auto snapshot = advance_snapshot_conn(conn, advance_id);
            if (!snapshot) return std::unexpected(std::move(snapshot.error()));

            // The copied number, totals and VAT text belong to the link from here on. A later edit
            // of the advance's row doesn't reach them.
            auto insert = conn.prepare(
                "INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
                "advance_invoice_number, advance_ksef_number, advance_net_total, advance_vat_total, "
                "advance_gross_total) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            insert->bind(1, settlement_invoice_id);
            insert->bind(2, advance_id);
            insert->bind(3, *snapshot);
            insert->bind(4, number);
            bind_optional(*insert, 5, ksef_number);
            insert->bind(6, net);
            insert->bind(7, vat);
            insert->bind(8, gross);
            insert->exec();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return {};
}

// Links a correction to originals that exist in the database. Each must belong to the company, run
// in the correction's direction, not be a correction itself, and have reached KSeF or be waiting
// there. It stops at the first failure and leaves earlier links in place, so the caller's
// transaction decides whether they survive.
util::Result<void> insert_correction_links_conn(db::Connection& conn, std::int64_t correction_invoice_id,
                                                std::int64_t company_id, std::span<const std::int64_t> original_ids,
                                                records::Direction correction_direction) {
    // The direction column holds text, so the enum is turned into its code once and compared as a
    // string.
    const std::string_view own_direction = records::to_code(correction_direction);
    for (const std::int64_t original_id : original_ids) {
        try {
            auto st = conn.prepare(
                "SELECT invoice_number, issue_date, ksef_number, ksef_status, direction, invoice_type, company_id "
                "FROM invoices WHERE id = ?");
            st->bind(1, original_id);
            if (!st->executeStep())
                return std::unexpected(fmt::format("Faktura korygowana o ID {} nie istnieje", original_id));
            const db::models::RowReader r(*st);
            const std::string number = r.text("invoice_number");
            const std::string issue_date = r.text("issue_date");
            const std::optional<std::string> ksef_number = r.opt_text("ksef_number");
            const std::string status = r.text("ksef_status");
            const std::string direction = r.text("direction");
            const std::string type = r.text("invoice_type");
            const std::optional<std::int64_t> owner = r.opt_i64("company_id");
            st->reset();

            // Comes before the checks whose messages quote the invoice number. An invoice of
            // another company is thus answered with nothing but the id the caller already gave. A
            // NULL company_id fails here as well.
            if (owner != company_id)
                return std::unexpected(fmt::format("Faktura korygowana {} nie należy do aktywnej firmy", original_id));
            if (direction != own_direction) {
                const char* hint = correction_direction == records::Direction::issued
                                       ? "wystawiana korekta może wskazać tylko fakturę wystawioną (issued)"
                                       : "otrzymana korekta może wskazać tylko fakturę otrzymaną (received)";
                return std::unexpected(fmt::format("Faktura źródłowa ID={} ({}) ma kierunek {} — {}.", original_id,
                                                   number, direction, hint));
            }
            if (is_correcting_type(type))
                return std::unexpected(fmt::format(
                    "Faktura źródłowa ID={} ({}) jest sama korektą ({}) — korekta korekty nie jest obsługiwana; "
                    "skoryguj fakturę pierwotną.",
                    original_id, number, type));

            // Stays null for a status that may be corrected. Any other status sets the advice that
            // ends the error message, and a non-null hint is what triggers the refusal below.
            const char* hint = nullptr;
            // Empty on purpose of the chain: a pending original passes without a hint or a
            // warning, since its KSeF number may not have arrived yet. The link then stores
            // whatever the row holds, NULL included.
            if (status == "pending") {
            } else if (status == "accepted" || status == "synced") {
                // Only a warning: the link is still inserted, with NULL as the original's KSeF
                // number.
                if (!ksef_number)
                    util::log::get(kSettlementLinksLogTarget)
                        ->warn(
                            "Original invoice {} ({}) has ksef_status={} but ksef_number is NULL — correction link "
                            "will be "
                            "missing NrKSeFFaKorygowanej",
                            original_id, number, status);
            } else if (status == "draft" || status == "local") {
                hint = "Edytuj i wyślij oryginał do KSeF przed wystawieniem korekty.";
            } else if (status == "ready_to_send" || status == "sending") {
                hint = "Poczekaj na potwierdzenie wysyłki przez KSeF.";
            } else if (status == "rejected") {
                hint = "Popraw oryginał i wyślij ponownie do KSeF.";
            } else {
                // A status outside the known set is logged as an error and refused, not let
                // through. A new status needs a branch here, a word in status_in_words and, if it
                // may be corrected, a place in the IN list of get_correctable_invoices.
                util::log::get(kSettlementLinksLogTarget)
                    ->error(
                        "insert_correction_links: unknown ksef_status='{}' on invoice id={} ({}) — frontend/backend "
                        "status "
                        "set drift?",
                        status, original_id, number);
                hint = "Korekta wymaga faktury wysłanej do KSeF. (Nieznany status oryginału — zgłoś błąd.)";
            }
            // For a draft the message shows the status as "szkic", from status_in_words, followed
            // by the advice to edit and send the original first.
            if (hint)
                return std::unexpected(fmt::format(
                    "Faktura źródłowa ID={} ({}) ma status \"{}\" — korektę można wystawić tylko do faktury "
                    "oczekującej na KSeF, przyjętej przez KSeF albo pobranej z KSeF. {}",
                    original_id, number, status_in_words(status), hint));

            // Has no ON CONFLICT clause, unlike the insert in insert_correction_refs_conn. Two
            // originals with the same number and issue date under one correction break the unique
            // key that clause names, and the exception comes back as this function's error.
            auto insert = conn.prepare(
                "INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                "original_invoice_number, original_issue_date, original_ksef_number) VALUES (?, ?, ?, ?, ?)");
            insert->bind(1, correction_invoice_id);
            insert->bind(2, original_id);
            insert->bind(3, number);
            insert->bind(4, issue_date);
            bind_optional(*insert, 5, ksef_number);
            insert->exec();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return {};
}

// Links a correction to originals known only by what was typed in: original_invoice_id is NULL and
// no invoice row is looked up, so no owner, direction or status is checked. A repeated number and
// date for the same correction is skipped silently. That also covers a link written earlier by id,
// so a reference repeating it is dropped if the id links go in first. In the reverse order the id
// insert would fail on the same key.
util::Result<void> insert_correction_refs_conn(db::Connection& conn, std::int64_t correction_invoice_id,
                                               std::span<const db::models::CorrectedInvoiceRefPayload> refs) {
    for (const auto& ref : refs) {
        const std::string number(util::text_util::trim(ref.invoice_number));
        // Empty when the given date can't be brought to canonical form, which refuses the
        // reference. The canonical form is what gets stored, so one date written in two accepted
        // ways still counts as the same key.
        const std::optional<std::string> date = ref.issue_date_canonical();
        if (!date)
            return std::unexpected(
                fmt::format("Faktura korygowana {} ma nieprawidłową datę wystawienia: {}", number, ref.issue_date));
        const std::optional<std::string_view> ksef_number = ref.ksef_number_trimmed();
        try {
            auto st = conn.prepare(
                "INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, "
                "original_invoice_number, original_issue_date, original_ksef_number) VALUES (?, NULL, ?, ?, ?) "
                "ON CONFLICT(correction_invoice_id, original_invoice_number, original_issue_date) DO NOTHING");
            st->bind(1, correction_invoice_id);
            st->bind(2, number);
            st->bind(3, *date);
            if (ksef_number)
                st->bind(4, std::string(*ksef_number));
            else
                st->bind(4);
            st->exec();
        } catch (const std::exception& e) {
            auto message = fmt::format("Nie udało się zapisać faktury korygowanej {} dla korekty {}: {}", number,
                                       correction_invoice_id, e.what());
            util::log::get(kSettlementLinksLogTarget)->error("{}", message);
            return std::unexpected(std::move(message));
        }
    }
    return {};
}

// Reads the row the statement currently stands on and doesn't step it. A failure in a column read
// inside the initializer fails the whole link, while the two optional numbers below it only log a
// warning and stay empty.
util::Result<db::models::InvoiceAdvanceLink> row_to_advance_link(SQLite::Statement& row) {
    try {
        const db::models::RowReader r(row);
        InvoiceAdvanceLink link{
            .id = r.i64("id"),
            .settlement_invoice_id = r.i64("settlement_invoice_id"),
            .advance_invoice_id = r.i64("advance_invoice_id"),
            .advance_vat_summary = r.text("advance_vat_summary"),
            .advance_invoice_number = r.text("advance_invoice_number"),
            .advance_ksef_number = std::nullopt,
            .settlement_invoice_number = std::nullopt,
            .advance_net_total = r.f64("advance_net_total"),
            .advance_vat_total = r.f64("advance_vat_total"),
            .advance_gross_total = r.f64("advance_gross_total"),
            .created_at = r.text("created_at"),
        };
        if (auto ksef = db::models::read_text_column(row, "advance_ksef_number"))
            link.advance_ksef_number = std::move(*ksef);
        else
            util::log::get(kSettlementLinksLogTarget)
                ->warn("Failed to read advance_ksef_number from advance link row: {}", ksef.error());
        // Reading a column by name fails if the result set lacks it, so its presence is checked
        // first. Queries that don't select this column leave the field empty without a warning.
        if (db::models::has_column(row, "settlement_invoice_number")) {
            if (auto number = db::models::read_text_column(row, "settlement_invoice_number"))
                link.settlement_invoice_number = std::move(*number);
            else
                util::log::get(kSettlementLinksLogTarget)
                    ->warn("Failed to read settlement_invoice_number from advance link row: {}", number.error());
        }
        return link;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<db::models::InvoiceCorrectionLink> row_to_correction_link(SQLite::Statement& row) {
    // The db::models qualifier matters: an unqualified call would find this function itself and
    // recurse without end.
    return db::models::row_to_correction_link(row);
}

// Returns links by ascending id. No links gives an empty vector and not an error, and a single
// unreadable row fails the whole read.
util::Result<std::vector<InvoiceAdvanceLink>> fetch_advance_links_conn(db::Connection& conn,
                                                                       std::int64_t settlement_invoice_id) {
    try {
        auto st = conn.prepare("SELECT * FROM invoice_advance_links WHERE settlement_invoice_id = ? ORDER BY id");
        st->bind(1, settlement_invoice_id);
        std::vector<InvoiceAdvanceLink> links;
        while (st->executeStep()) {
            auto link = row_to_advance_link(*st);
            if (!link) return std::unexpected(std::move(link.error()));
            links.push_back(std::move(*link));
        }
        return links;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Works in two passes: first all links, then the buyer for each link that points to a stored
// invoice. The same error rules hold as for advance links.
util::Result<std::vector<InvoiceCorrectionLink>> fetch_correction_links_conn(db::Connection& conn,
                                                                             std::int64_t correction_invoice_id) {
    try {
        auto st = conn.prepare("SELECT * FROM invoice_correction_links WHERE correction_invoice_id = ? ORDER BY id");
        st->bind(1, correction_invoice_id);
        std::vector<InvoiceCorrectionLink> links;
        while (st->executeStep()) {
            auto link = row_to_correction_link(*st);
            if (!link) return std::unexpected(std::move(link.error()));
            links.push_back(std::move(*link));
        }
        // The corrected invoice's buyer, of the correction's own company.
        auto buyer = conn.prepare(
            "SELECT o.* FROM invoices o JOIN invoices c ON c.id = ? AND c.company_id = o.company_id WHERE o.id = ?");
        for (auto& link : links) {
            // A link entered by number and date has no invoice row to take a buyer from.
            if (!link.original_invoice_id) continue;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this must precede the binds from the second link on.
            buyer->reset();
            buyer->bind(1, correction_invoice_id);
            buyer->bind(2, *link.original_invoice_id);
            if (buyer->executeStep()) link.original_buyer = db::models::row_to_contractor_snapshot(*buyer);
        }
        return links;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Turns a pool failure into a Polish message through log_and_err. The caller must keep the
// returned handle alive for as long as it uses the connection inside it.
util::Result<db::PooledConnection> acquire_conn(const db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się pobrać połączenia z bazą", conn.error()));
    return std::move(*conn);
}

util::Result<std::vector<InvoiceAdvanceLink>> fetch_advance_links(const db::Pool& pool,
                                                                  std::int64_t settlement_invoice_id) {
    auto conn = acquire_conn(pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The first star opens the Result and the second the pooled handle. The local conn holds the
    // connection until the fetch is done.
    return fetch_advance_links_conn(**conn, settlement_invoice_id);
}

util::Result<std::vector<InvoiceCorrectionLink>> fetch_correction_links(const db::Pool& pool,
                                                                        std::int64_t correction_invoice_id) {
    auto conn = acquire_conn(pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return fetch_correction_links_conn(**conn, correction_invoice_id);
}

// Gives the advance ids in link order, in the form insert_advance_links_conn takes. The frozen
// numbers and totals are dropped, so inserting from these ids takes a fresh snapshot of each
// advance.
util::Result<std::vector<std::int64_t>> stored_advance_ids(const db::Pool& pool, std::int64_t settlement_invoice_id) {
    auto links = fetch_advance_links(pool, settlement_invoice_id);
    if (!links) return std::unexpected(std::move(links.error()));
    std::vector<std::int64_t> ids;
    ids.reserve(links->size());
    for (const auto& link : *links) ids.push_back(link.advance_invoice_id);
    return ids;
}

// Splits the stored links back into the two inputs of the insert functions. Links to originals 12,
// NULL and 15 give the ids 12 and 15 plus one reference made from the middle link. Order is kept
// within each list, but not between them.
util::Result<StoredCorrectionFields> stored_correction_fields(const db::Pool& pool,
                                                              std::int64_t correction_invoice_id) {
    auto links = fetch_correction_links(pool, correction_invoice_id);
    if (!links) return std::unexpected(std::move(links.error()));
    StoredCorrectionFields fields;
    // Non-const, so the strings can be moved out of the links, which are local and not used again.
    for (auto& link : *links) {
        if (link.original_invoice_id)
            fields.original_invoice_ids.push_back(*link.original_invoice_id);
        else
            fields.refs.push_back({.invoice_number = std::move(link.original_invoice_number),
                                   .issue_date = std::move(link.original_issue_date),
                                   .ksef_number = std::move(link.original_ksef_number)});
    }
    return fields;
}

// Lists the invoices a new correction may point to, newest issue date first. Its WHERE clause
// repeats the checks of insert_correction_links_conn: same company, same direction, not a
// correction, and pending, accepted or synced.
util::Result<std::vector<db::models::CorrectableInvoice>> get_correctable_invoices(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> contractor_id,
    const std::optional<std::string>& contractor_nip, std::optional<records::Direction> direction) {
    if (!direction) {
        util::log::get(kSettlementLinksLogTarget)
            ->warn("get_correctable_invoices: direction not specified, defaulting to Issued");
        direction = records::Direction::issued;
    }
    // The two statements differ only in the contractor column, a fixed choice.
    constexpr const char* head =
        "SELECT id, invoice_number, issue_date, ksef_number, ksef_status, invoice_type, net_total, gross_total, "
        "currency_code FROM invoices WHERE company_id = ? AND direction = ? AND ";
    constexpr const char* tail =
        " = ? AND invoice_type NOT IN ('VAT_CORRECTING', 'ADVANCE_CORRECTING', 'SETTLEMENT_CORRECTING') AND "
        "ksef_status IN ('pending', 'accepted', 'synced') ORDER BY issue_date DESC";
    // The id wins when both are given, and the NIP is then ignored. A blank NIP counts as missing,
    // so a call with neither is refused before a connection is taken.
    const bool by_id = contractor_id.has_value();
    const bool by_nip = !by_id && contractor_nip && !util::text_util::is_blank(*contractor_nip);
    if (!by_id && !by_nip) return std::unexpected(std::string("Wymagany contractor_id lub contractor_nip"));

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // Only one of two literal column names is spliced into the SQL. The values themselves go
        // in through placeholders.
        auto st = (*conn)->prepare(std::string(head) + (by_id ? "contractor_id" : "contractor_nip") + tail);
        st->bind(1, company_id);
        db::bind_enum(*st, 2, *direction);
        // The third placeholder is compared with whichever column was chosen above, so this branch
        // must follow the same by_id flag. A NIP is trimmed first, since the comparison in SQL is
        // exact: " 123 " is bound as "123".
        if (by_id)
            st->bind(3, *contractor_id);
        else
            st->bind(3, std::string(util::text_util::trim(*contractor_nip)));
        std::vector<db::models::CorrectableInvoice> invoices;
        while (st->executeStep()) {
            const db::models::RowReader r(*st);
            invoices.push_back({.id = r.i64("id"),
                                .invoice_number = r.text("invoice_number"),
                                .issue_date = r.text("issue_date"),
                                .ksef_number = r.opt_text("ksef_number"),
                                .ksef_status = r.text("ksef_status"),
                                .invoice_type = r.text("invoice_type"),
                                .net_total = r.f64("net_total"),
                                .gross_total = r.f64("gross_total"),
                                .currency_code = r.text("currency_code")});
        }
        return invoices;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Lists the company's issued, KSeF-confirmed advances of one contractor that no settlement has
// used yet. While a settlement is being edited, exclude_settlement_id makes its own advances
// available again. If settlement 20 links advance 4, passing 20 brings 4 back into the list,
// unless another settlement such as 21 links it too. Without the argument, any link at all removes
// the advance.
util::Result<std::vector<db::models::AdvanceInvoiceForSettlement>> get_advance_invoices_for_settlement(
    const db::Pool& pool, std::int64_t company_id, std::optional<std::int64_t> contractor_id,
    const std::optional<std::string>& contractor_nip, std::optional<std::int64_t> exclude_settlement_id) {
    const bool by_id = contractor_id.has_value();
    const bool by_nip = !by_id && contractor_nip && !util::text_util::is_blank(*contractor_nip);
    if (!by_id && !by_nip) return std::unexpected(std::string("Wymagany contractor_id lub contractor_nip"));
    // Fixed fragments only: the contractor column and whether one settlement's links are left out.
    const std::string sql =
        std::string("SELECT id, invoice_number, issue_date, currency_code, net_total, vat_total, gross_total FROM "
                    "invoices WHERE company_id = ? AND invoice_type = 'ADVANCE' AND direction = 'issued' AND "
                    "ksef_status IN ('accepted', 'synced') AND ") +
        (by_id ? "contractor_id" : "contractor_nip") +
        " = ? AND id NOT IN (SELECT advance_invoice_id FROM invoice_advance_links" +
        (exclude_settlement_id ? " WHERE settlement_invoice_id != ?" : "") + ") ORDER BY issue_date DESC";

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, company_id);
        if (by_id)
            st->bind(2, *contractor_id);
        else
            // Trimmed as the correction candidates' NIP is: the same contractor finds both.
            st->bind(2, std::string(util::text_util::trim(*contractor_nip)));
        // The third placeholder exists only when the exclusion fragment was added. Binding it in
        // the other case would raise an out-of-range error, so both places test the same argument.
        if (exclude_settlement_id) st->bind(3, *exclude_settlement_id);
        std::vector<db::models::AdvanceInvoiceForSettlement> advances;
        while (st->executeStep()) {
            const db::models::RowReader r(*st);
            advances.push_back({.id = r.i64("id"),
                                .invoice_number = r.text("invoice_number"),
                                .issue_date = r.text("issue_date"),
                                .currency_code = r.text("currency_code"),
                                .net_total = r.f64("net_total"),
                                .vat_total = r.f64("vat_total"),
                                .gross_total = r.f64("gross_total"),
                                .vat_summary = {}});
        }
        // Runs after the candidate list is complete, with one query per advance on the same
        // connection. An advance without VAT rows keeps an empty summary, while one unreadable row
        // fails the whole list.
        for (auto& advance : advances) {
            auto rows = (*conn)->prepare("SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate");
            rows->bind(1, advance.id);
            while (rows->executeStep()) {
                auto summary = row_to_vat_summary(*rows);
                if (!summary) return std::unexpected(std::move(summary.error()));
                advance.vat_summary.push_back(std::move(*summary));
            }
        }
        return advances;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::commands::invoices
