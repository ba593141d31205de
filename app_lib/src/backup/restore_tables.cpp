/*
 * Replaces one company's rows in the database with those of a backup archive. `import_data_inner`
 * leads: it wipes the company's rows, settles under which ids the archive's rows come in, then
 * writes the company, contractors, bank accounts, invoices with their parts, links, loose records
 * and the UPO and synchronisation rows. The ids settled after the wipe are shared by the later
 * steps, which bind keys and references through them. A failed step ends the run with a sentence
 * for the user, while warnings gather in one list. Nothing here begins or rolls back a
 * transaction, so undoing a half-done restore is the caller's part.
 */
#include "backup/restore_tables.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "backup/backup.hpp"
#include "backup/key_clash.hpp"
#include "backup/restore_contractors.hpp"
#include "backup/restore_files.hpp"
#include "backup/restore_invoices.hpp"
#include "backup/restore_loose.hpp"
#include "backup/restore_upo.hpp"
#include "commands/backup_warnings.hpp"
#include "commands/config.hpp"
#include "commands/restore_rows.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/models/snapshots.hpp"
#include "db/number_clashes.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "util/text_util.hpp"

namespace fakton::backup {

namespace {

namespace m = db::models;
using Warnings = std::vector<std::string>;

// The invoices between two progress events: 250 invoices give events at 0, 100 and 200.
constexpr std::size_t kInvoiceStep = 100;

constexpr auto progress = emit_import_progress;

std::string error_text(const std::exception& e) { return e.what(); }

// Runs the statement; on failure the database's error text, or for a key the row repeats the
// sentence naming it (`who`: the record the row belongs to, as the sentence shows it).
util::Result<void> execute(db::Connection& conn, const commands::RestoreStatement& statement,
                           std::string_view who = {}) {
    try {
        auto bound = statement.bind(conn);
        // The values outlive the step here: a large text is bound in place, not copied once more.
        constexpr std::size_t kInPlace = std::size_t{1} << 20;
        // SQLite numbers its parameters from 1 while the values count from 0, hence the `i + 1`. A
        // text of exactly 1 MiB already goes this way, a shorter one does not. `bindNoCopy` leaves
        // SQLite pointing into the string, so `statement` may not be changed or freed before
        // `exec` is done.
        for (std::size_t i = 0; i < statement.values.size(); ++i)
            if (const auto* text = std::get_if<std::string>(&statement.values[i]);
                text != nullptr && text->size() >= kInPlace)
                bound->bindNoCopy(static_cast<int>(i + 1), *text);
        bound->exec();
        return {};
    } catch (const std::exception& e) {
        // The clash is looked for first; when `key_clash` gives no sentence, the database's own
        // text is returned instead.
        if (auto clash = key_clash(conn, e, who)) return std::unexpected(std::move(*clash));
        return std::unexpected(error_text(e));
    }
}

// The statement built here is a temporary that lives until `execute` returns, which is long enough
// for the texts bound in place. The values must stand in the order of the question marks in `sql`.
util::Result<void> run(db::Connection& conn, std::string_view sql, std::vector<commands::RestoreValue> values,
                       std::string_view who = {}) {
    return execute(conn, commands::RestoreStatement{sql, std::move(values)}, who);
}

// A failure told behind `what`; a sentence that ends the restore whole is passed on as it is.
std::unexpected<std::string> failed(std::string_view what, std::string error) {
    // A sentence about a damaged archive speaks for the whole restore; a prefix such as "Błąd
    // importu pozycji faktury" would make it read like the fault of one row.
    if (is_damaged_archive(error)) return std::unexpected(std::move(error));
    return std::unexpected(fmt::format("{}: {}", what, error));
}

// Gives the number of rows the statement changed, which `restore_proforma_links` compares with 1.
// Unlike `execute` it looks for no key clash and takes no record name, so an error comes back as
// the database's bare text.
util::Result<int> changes_of(db::Connection& conn, std::string_view sql, std::vector<commands::RestoreValue> values) {
    try {
        auto statement = commands::RestoreStatement{sql, std::move(values)}.bind(conn);
        return statement->exec();
    } catch (const std::exception& e) {
        return std::unexpected(error_text(e));
    }
}

// True when the query yields at least one row; the columns are not looked at, so the callers
// select a bare 1. A database error comes back as an error and not as false, so a failed question
// cannot pass for a missing row.
util::Result<bool> exists(db::Connection& conn, std::string_view sql, std::vector<commands::RestoreValue> values) {
    try {
        auto statement = commands::RestoreStatement{sql, std::move(values)}.bind(conn);
        return statement->executeStep();
    } catch (const std::exception& e) {
        return std::unexpected(error_text(e));
    }
}

// The codes come as views, while a bound text is owned by its value, so the code is copied here.
commands::RestoreValue text_of(std::string_view code) { return std::string(code); }

// The records a warning names: the first five, and how many in all.
struct Listed {
    std::vector<std::string> first;
    std::size_t count = 0;

    // Counting goes on after the fifth item though its text is dropped, so a warning stays short
    // however many rows it speaks of.
    void add(std::string item) {
        if (first.size() < 5) first.push_back(std::move(item));
        ++count;
    }
    // The first five, then how many more.
    [[nodiscard]] std::string text() const {
        // Seven items A to G give "A, B, C, D, E i jeszcze 2". With five or fewer the tail is left
        // out. An empty list gives an empty text, which the callers avoid by testing `count`
        // first.
        std::string out;
        for (std::size_t i = 0; i < first.size(); ++i) out += (i > 0 ? ", " : "") + first[i];
        if (count > first.size()) out += fmt::format(" i jeszcze {}", count - first.size());
        return out;
    }
};

// ---------------------------------------------------------------- 1. wipe

struct WipeStep {
    // `table` serves the error sentence alone; `sql` takes the company id as its one parameter.
    std::string_view table;
    std::string_view sql;
};

// Recurring schedules go before the invoices: a schedule's last generated invoice refers to one.
constexpr std::array<WipeStep, 16> kWipe{{
    {"invoice_additional_subjects",
     "DELETE FROM invoice_additional_subjects WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)"},
    {"template_additional_subjects",
     "DELETE FROM template_additional_subjects WHERE template_id IN "
     "(SELECT id FROM invoice_templates WHERE company_id = ?)"},
    {"invoice_advance_links",
     "DELETE FROM invoice_advance_links WHERE settlement_invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)"},
    {"invoice_correction_links",
     "DELETE FROM invoice_correction_links WHERE correction_invoice_id IN "
     "(SELECT id FROM invoices WHERE company_id = ?)"},
    {"invoice_upo", "DELETE FROM invoice_upo WHERE invoice_id IN (SELECT id FROM invoices WHERE company_id = ?)"},
    {"invoice_upo_data", "DELETE FROM invoice_upo_data WHERE company_id = ?"},
    {"recurring_invoices", "DELETE FROM recurring_invoices WHERE company_id = ?"},
    {"invoices", "DELETE FROM invoices WHERE company_id = ?"},
    {"invoice_templates", "DELETE FROM invoice_templates WHERE company_id = ?"},
    {"products", "DELETE FROM products WHERE company_id = ?"},
    {"contractors", "DELETE FROM contractors WHERE company_id = ?"},
    {"bank_accounts", "DELETE FROM bank_accounts WHERE company_id = ?"},
    {"ksef_synced_numbers", "DELETE FROM ksef_synced_numbers WHERE company_id = ?"},
    {"ksef_sync_state", "DELETE FROM ksef_sync_state WHERE company_id = ?"},
    {"ksef_last_sync_failures", "DELETE FROM ksef_last_sync_failures WHERE company_id = ?"},
    {"ksef_send_queue_blockers", "DELETE FROM ksef_send_queue_blockers WHERE company_id = ?"},
}};

// Whether the shared contractors were deleted (no other company uses them).
util::Result<bool> wipe(db::Connection& conn, std::int64_t company_id) {
    // The order of `kWipe` matters: the tables that find their rows through `invoices` or
    // `invoice_templates` come before those two, since afterwards the subqueries would match
    // nothing and the rows could no longer be told apart by company. The first failure stops the
    // wipe and names the table.
    for (const auto& step : kWipe) {
        if (auto done = run(conn, step.sql, {company_id}); !done)
            return std::unexpected(fmt::format("Błąd usuwania {}: {}", step.table, done.error()));
    }
    // Shared contractors are the rows without a company id, so they may go just when this company
    // is the sole one in `company_config`. The query does not look at `is_active`, so an inactive
    // company counts as another one too.
    auto others = exists(conn, "SELECT 1 FROM company_config WHERE id <> ? LIMIT 1", {company_id});
    if (!others) return std::unexpected(fmt::format("Błąd usuwania kontrahentów globalnych: {}", others.error()));
    // The shared rows stay for the other companies. The false tells `restore_ids` to match the
    // archive's shared contractors against them, and `restore_contractors` to bring the unmatched
    // ones in as the company's own.
    if (*others) return false;
    if (auto done = run(conn, "DELETE FROM contractors WHERE company_id IS NULL", {}); !done)
        return std::unexpected(fmt::format("Błąd usuwania kontrahentów globalnych: {}", done.error()));
    return true;
}

// The ids of one table's rows in the archive, sorted.
using ArchiveIds = std::vector<std::int64_t>;

// How many ids one question to the database names: the text of the question stays small
// however many rows the archive has.
constexpr std::size_t kIdsAsked = 10'000;

// Keeps the archive's ids of `table` unless one of them names a row the table holds after the
// wipe; then they move past the table's highest id. A `checked` shift takes the ids along.
util::Result<commands::IdShift> shift_of(db::Connection& conn, std::string_view table, ArchiveIds ids, bool checked) {
    commands::IdShift shift;
    try {
        // The ids are bound as one JSON array instead of a parameter each, so the same prepared
        // statement serves every slice and SQLite's limit on the number of parameters does not
        // matter. A table name cannot be bound, so it is formatted into the text; it comes from
        // the fixed list in `restore_ids`.
        auto held = conn.prepare(
            fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE id IN (SELECT value FROM json_each(?)))", table));
        bool clash = false;
        // Walks the ids in slices and stops at the first clash: 25,000 ids take at most three
        // questions, about 10,000, 10,000 and 5,000 ids. An empty list asks nothing, so no clash
        // is found.
        for (std::size_t at = 0; at < ids.size() && !clash; at += kIdsAsked) {
            const auto from = ids.begin() + static_cast<std::ptrdiff_t>(at);
            const auto to = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsAsked));
            // A statement that has been stepped must be reset before it takes a new binding. On
            // the first round this changes nothing.
            held->reset();
            held->bind(1, nlohmann::json(std::vector<std::int64_t>(from, to)).dump());
            held->executeStep();
            clash = held->getColumn(0).getInt() != 0;
        }
        // One clash moves the ids of the whole table and not just the clashing one, so they stay
        // distinct among themselves. With 120 as the highest id held, the archive's ids 1, 2 and 3
        // become 121, 122 and 123. The highest id is taken over the rows of all companies, since
        // they share one key.
        if (clash) {
            auto highest = conn.prepare(fmt::format("SELECT coalesce(max(id), 0) FROM {}", table));
            highest->executeStep();
            shift.delta = highest->getColumn(0).getInt64();
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu identyfikatorów tabeli {}: {}", table, error_text(e)));
    }
    // The list is kept for tables whose ids other rows name, so that a reference to a row the
    // archive lacks can be told from one that leads somewhere. The move comes after the loop
    // because the slices above are taken from `ids`.
    if (checked) {
        shift.checked = true;
        shift.archived = std::move(ids);
    }
    return shift;
}

// Other companies keep the shared contractors of the database. A shared contractor of the
// archive that the database holds under the same id, name and NIP is that row: the archive's
// links lead to it, and it is not written again.
util::Result<void> match_shared_contractors(db::Connection& conn, const RestoreData& data, commands::IdShift& shift) {
    // Goes through the places of the shared contractors alone; one that belongs to a company
    // cannot match, as the wipe has removed the target's own.
    for (const std::size_t index : data.contractors->shared()) {
        auto read = data.contractors->look(index);
        if (!read) return std::unexpected(fmt::format("Błąd odczytu kontrahenta: {}", read.error()));
        const m::Contractor& c = *read;
        // Id, name and NIP must all agree. When the database holds the same id under another name,
        // that is a different contractor, and the id is left for `shift_of` to find as a clash.
        // `IS` rather than `=` lets two missing NIPs match, since a comparison with NULL by `=` is
        // not true in SQL.
        auto same = exists(conn, "SELECT 1 FROM contractors WHERE id = ? AND company_id IS NULL AND name = ? AND nip IS ?",
                           {c.id, c.name, commands::value_of(c.nip)});
        if (!same) return std::unexpected(fmt::format("Błąd importu kontrahenta '{}': {}", c.name, same.error()));
        // The id is mapped to itself: this row keeps it even when the archive's other contractors
        // are moved.
        if (*same) shift.existing.emplace(c.id, c.id);
    }
    return {};
}

// Decides once, for the tables listed below, how the archive's ids turn into database ids. It must
// run after the wipe, so that the company's old rows do not count as clashes. It can run one time
// per archive, because it takes the id lists out of the members.
util::Result<commands::RestoreIds> restore_ids(db::Connection& conn, const RestoreData& data, bool shared_wiped) {
    struct Table {
        std::string_view name;
        std::string_view row;  // what one row is, for the user
        // Points into `out`, which must stay in place until the shifts are assigned at the end.
        commands::IdShift* shift;
        ArchiveIds ids;
        // Set for the tables whose ids other rows name; it becomes the `checked` of `shift_of`.
        bool referenced = false;
    };
    commands::RestoreIds out;
    // The assignments of ids further down address this list by position, so an entry put in the
    // middle means renumbering them. The name goes into SQL, the second text into the sentence
    // about an id given twice.
    std::vector<Table> tables{
        {"contractors", "kontrahent", &out.contractors, {}, true},
        {"bank_accounts", "konto bankowe", &out.bank_accounts, {}, true},
        {"invoices", "faktura", &out.invoices, {}, true},
        {"invoice_line_items", "pozycja faktury", &out.line_items},
        {"invoice_vat_summary", "wiersz podsumowania VAT", &out.vat_summary},
        {"invoice_attachments", "załącznik", &out.attachments},
        {"invoice_additional_subjects", "podmiot dodatkowy faktury", &out.invoice_subjects},
        {"invoice_advance_links", "powiązanie z fakturą zaliczkową", &out.advance_links},
        {"invoice_correction_links", "powiązanie korekty", &out.correction_links},
        {"products", "produkt", &out.products},
        {"invoice_templates", "szablon", &out.templates},
        {"template_additional_subjects", "podmiot dodatkowy szablonu", &out.template_subjects},
        {"recurring_invoices", "faktura cykliczna", &out.recurring},
        {"invoice_upo", "UPO", &out.invoice_upo},
        {"ksef_sync_state", "stan synchronizacji KSeF", &out.sync_state},
    };
    commands::IdShift matched;
    // When the shared contractors were wiped there is no row left to match, so `matched` stays as
    // it is and each of them is written anew.
    if (!shared_wiped)
        if (auto done = match_shared_contractors(conn, data, matched); !done) return std::unexpected(done.error());
    // The ids are the members' no longer: each is held once, whatever the number of rows.
    tables[0].ids = data.contractors->take_ids();
    // A matched contractor is meant to be in the database already. Were its id left in the list,
    // `shift_of` would take it for a clash and move the ids of all the other contractors.
    std::erase_if(tables[0].ids, [&matched](std::int64_t id) { return matched.existing.contains(id); });
    tables[1].ids = data.bank_accounts->take_ids();
    // The five lists are taken in one piece and then split. `take_ids` leaves the member's own
    // lists empty, so a second call would give nothing.
    InvoiceIds invoice_ids = data.invoices->take_ids();
    tables[2].ids = std::move(invoice_ids.invoices);
    tables[3].ids = std::move(invoice_ids.line_items);
    tables[4].ids = std::move(invoice_ids.vat_summary);
    tables[5].ids = std::move(invoice_ids.attachments);
    tables[6].ids = std::move(invoice_ids.additional_subjects);
    tables[7].ids = data.links->first().take_ids();
    tables[8].ids = data.links->second().take_ids();
    tables[9].ids = data.products->take_ids();
    tables[10].ids = data.templates->take_ids();
    // These are the ids of the subjects nested in the templates, gathered while the templates
    // themselves were read.
    tables[11].ids = data.templates->take_nested_ids();
    tables[12].ids = data.recurring->take_ids();
    tables[13].ids = data.upo_rows->take_ids();
    tables[14].ids = data.sync_state->first().take_ids();
    // Rows keep their ids (links name them): an id given twice would meet the table's key.
    for (auto& table : tables) {
        // Sorting puts equal ids side by side: 4, 9, 4 becomes 4, 4, 9, and `adjacent_find` stops
        // at the first 4. All the tables pass this test before `shift_of` asks its first question,
        // so a damaged archive is refused without the cost of those queries.
        std::ranges::sort(table.ids);
        if (const auto twice = std::ranges::adjacent_find(table.ids); twice != table.ids.end())
            return std::unexpected(fmt::format(
                "Kopia jest uszkodzona: {} o id {} występuje w niej dwa razy, więc aplikacja jej nie przywróciła.",
                table.row, *twice));
    }
    for (auto& table : tables) {
        auto shift = shift_of(conn, table.name, std::move(table.ids), table.referenced);
        if (!shift) return std::unexpected(std::move(shift.error()));
        *table.shift = std::move(*shift);
    }
    // Set after the loop, which assigns the contractors' shift as a whole and would overwrite
    // anything put there before. From here on a link to a matched contractor is found, though its
    // id was taken out of the list above.
    out.contractors.existing = std::move(matched.existing);
    return out;
}

// ---------------------------------------------------------------- 2. company

util::Result<void> restore_company(db::Connection& conn, std::int64_t company_id, const m::CompanyConfig& c,
                                   commands::RestoreWarnings& warnings) {
    // The context in the archive is not written as it stands. The value that comes out of this
    // call is the one compared, quoted in the warning and stored, and a warning it raised is
    // passed on.
    const auto context = commands::sanitize_imported_auth_context_idwew(c);
    if (context.warning) warnings.push(*context.warning);
    // Read before the UPDATE, which overwrites the value the warning has to quote.
    std::optional<std::string> current;
    try {
        auto st = conn.prepare("SELECT auth_context_idwew FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        if (st->executeStep() && !st->getColumn(0).isNull()) current = st->getColumn(0).getString();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd odczytu kontekstu uwierzytelniania: {}", error_text(e)));
    }
    // A blank stored context means the same as none. Without this line a blank value followed by a
    // missing one would be reported to the user as a change of context.
    if (current && util::text_util::is_blank(*current)) current.reset();
    if (current != context.idwew)
        warnings.push(fmt::format("Przywrócona kopia zmienia kontekst uwierzytelniania KSeF (było: {}, jest: {}).",
                                  describe_auth_context(current), describe_auth_context(context.idwew)));
    auto updated =
        run(conn,
            "UPDATE company_config SET company_name = ?, nip = ?, regon = ?, krs = ?, street = ?, building_number = ?, "
            "apartment_number = ?, postal_code = ?, city = ?, country_code = ?, address_line1 = ?, address_line2 = ?, "
            "email = ?, phone = ?, invoice_number_pattern = ?, download_filename_pattern = ?, "
            "correction_number_pattern = ?, next_correction_sequence = ?, last_correction_period = ?, "
            "auth_context_idwew = ?, updated_at = datetime('now') WHERE id = ? AND is_active = 1",
            [&] {
                // The company id follows the 20 values of the SET list as the parameter of the
                // WHERE clause. The context is handed over separately, so the one inside `c` is
                // not used.
                auto values = company_values(c, commands::value_of(context.idwew));
                values.emplace_back(company_id);
                return values;
            }());
    if (!updated) return std::unexpected(fmt::format("Błąd aktualizacji firmy: {}", updated.error()));
    return {};
}

// ---------------------------------------------------------------- 3. contractors

// A shared contractor stays shared while the database holds no other company; beside other
// companies it comes in as the target company's own (unless it is a row the database already
// holds), so the restore adds nothing to the lists of the other companies.
util::Result<void> restore_contractors(db::Connection& conn, std::int64_t company_id,
                                       ArchiveContractors& contractors, bool shared_wiped,
                                       const commands::RestoreIds& ids) {
    // The contractors are read back one at a time by their place in the archive, so a long list is
    // not held in memory whole.
    for (std::size_t n = 0; n < contractors.size(); ++n) {
        auto read = contractors.read(n);
        if (!read) return std::unexpected(fmt::format("Błąd odczytu kontrahenta: {}", read.error()));
        const m::Contractor& c = *read;
        const bool shared = !c.company_id;
        // The row is in the database under this id already, and the archive's links reach it
        // through `existing`.
        if (shared && ids.contractors.existing.contains(c.id)) continue;
        // The last argument is true in a single case: a shared contractor beside other companies,
        // which becomes the company's own. With the shared rows wiped it is false and the
        // contractor stays shared; for a contractor that names a company it is false either way.
        if (auto done = execute(conn, commands::contractor_import_query(c, company_id, ids, shared && !shared_wiped));
            !done)
            return std::unexpected(fmt::format("Błąd importu kontrahenta '{}': {}", c.name, done.error()));
    }
    return {};
}

// ---------------------------------------------------------------- 5. invoices

// The number of the company's invoice restored before that holds `ksef_number` (a company holds
// each KSeF number once); none when no such row is there or it cannot be asked.
std::optional<std::string> ksef_number_holder(db::Connection& conn, std::int64_t company_id,
                                              const std::optional<std::string>& ksef_number) {
    // Asked after an insert has failed. The wipe removed the company's older invoices, so a row
    // found here was written earlier in the same restore, which means that the archive gives the
    // KSeF number twice. An invoice without such a number cannot be the cause.
    if (!ksef_number) return std::nullopt;
    try {
        auto st = conn.prepare("SELECT invoice_number FROM invoices WHERE company_id = ? AND ksef_number = ?");
        st->bind(1, company_id);
        st->bind(2, *ksef_number);
        if (st->executeStep()) return st->getColumn(0).getString();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the insert's own failure is told instead
    }
    return std::nullopt;
}

// How an invoice's send comes back: its status and what its sends wrote down.
struct RestoredSend {
    // These fields, not those of the archive's invoice, are what `insert_invoice` writes about the
    // send.
    records::KsefStatus status = records::KsefStatus::draft;
    std::optional<std::string> reference;
    std::optional<std::string> error;
    std::optional<std::string> session;
    std::optional<std::string> document_hash;
    std::optional<std::string> sent_hashes;  // as stored: each hash and a line feed
    bool unaskable = false;                  // unsettled, and KSeF cannot be asked about it
};

// The row id the invoice got.
util::Result<std::int64_t> insert_invoice(db::Connection& conn, const RestoreTarget& target, const InvoiceExport& e,
                                          const RestoredSend& send, const commands::RestoreIds& ids) {
    const m::Invoice& i = e.invoice;
    // The archive's link is not written directly: the helper gets it with the target environment
    // and the invoice number, and its result is what the column takes.
    const auto qr = commands::config::trusted_verification_link(i.qr_code_url, target.environment, i.invoice_number);
    // An archive of a file from before issued numbers were unique may hold a number twice in a
    // year: the later holder is set apart and listed, as the database's own migration does, so
    // the backup restores without changing a number that may be at the Ministry.
    std::int64_t clash_ordinal = 0;
    // Stays empty when no earlier invoice holds the number. When set, it makes this function add a
    // row to `invoice_number_clashes` once the invoice is in.
    std::optional<std::int64_t> first_holder;
    // Numbers are compared for issued invoices alone; an invoice of another direction or kind,
    // such as a pro-forma, goes in with ordinal 0 and is not listed. The question must come before
    // the insert, or the invoice would find itself as a holder of its number.
    if (i.direction == records::Direction::issued && i.document_kind == records::DocumentKind::invoice) {
        try {
            if (auto clash = db::issued_number_clash(conn, target.company_id, i.invoice_number, i.issue_date)) {
                clash_ordinal = clash->ordinal;
                first_holder = clash->first_holder;
            }
        } catch (const std::exception& ex) {
            return std::unexpected(error_text(ex));
        }
    }
    // These 63 values stand in the order of the column names in `sql`, and nothing but the
    // position ties the two together. A value added here needs its column in the same place and
    // the count of question marks raised. An invoice without exchange rate data puts NULL in all
    // three of those columns.
    std::vector<commands::RestoreValue> values{
        ids.invoices.bind(i.id),
        commands::value_of(i.ksef_number),
        commands::value_of(send.reference),
        text_of(records::to_code(i.direction)),
        text_of(records::to_code(i.invoice_type)),
        i.invoice_number,
        i.issue_date,
        commands::value_of(i.sale_date),
        commands::value_of(i.period_start),
        commands::value_of(i.period_end),
        commands::value_of(i.due_date),
        ids.contractors.bind(i.contractor_id),
        i.currency_code,
        i.exchange_rate_info ? commands::RestoreValue(i.exchange_rate_info->rate) : commands::RestoreValue(),
        i.exchange_rate_info ? commands::RestoreValue(i.exchange_rate_info->date) : commands::RestoreValue(),
        i.exchange_rate_info ? commands::value_of(i.exchange_rate_info->table_no) : commands::RestoreValue(),
        commands::value_of(i.vat_exchange_rate),
        i.net_total,
        i.vat_total,
        i.gross_total,
        commands::value_of(i.amount_due),
        commands::value_of(i.payment_method),
        commands::value_of(i.is_paid),
        commands::value_of(i.internal_is_paid),
        commands::value_of(i.payment_date),
        commands::value_of(i.payment_description),
        commands::value_of(i.system_info),
        commands::value_of(i.client_number),
        commands::value_of(i.additional_descriptions),
        commands::value_of(i.order_number),
        commands::value_of(i.order_date),
        commands::value_of(i.is_split_payment),
        commands::value_of(i.is_cash_accounting),
        commands::value_of(i.is_self_billing),
        commands::value_of(i.is_reverse_charge),
        commands::value_of(i.margin_procedure_type),
        commands::value_of(i.is_read),
        commands::value_of(i.issue_place),
        commands::value_of(i.xml_creation_timestamp),
        text_of(records::to_code(send.status)),
        commands::value_of(send.error),
        commands::value_of(e.xml_content),
        commands::value_of(e.upo_xml),
        commands::value_of(qr),
        commands::value_of(i.verification_code),
        commands::value_of(i.upo_timestamp),
        commands::value_of(i.use_iban),
        commands::value_of(i.nbp_rate),
        commands::value_of(i.nbp_rate_date),
        commands::value_of(i.nbp_rate_table_no),
        commands::value_of(i.notes),
        commands::value_of(i.correction_reason),
        commands::value_of(i.correction_type),
        commands::value_of(i.correction_period),
        target.company_id,
        text_of(records::to_code(i.document_kind)),
        i.proforma_status ? text_of(records::to_code(*i.proforma_status)) : commands::RestoreValue(),
        i.created_at,
        i.updated_at,
        clash_ordinal,
        commands::value_of(send.session),
        commands::value_of(send.document_hash),
        commands::value_of(send.sent_hashes),
    };
    // Built on the first call and kept for the later ones, as the text is the same for every
    // invoice. The columns of the contractor snapshot come last, which is where `bind_all`
    // continues the numbering.
    static const std::string sql =
        "INSERT INTO invoices (id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, "
        "issue_date, sale_date, period_start, period_end, due_date, contractor_id, currency_code, exchange_rate, "
        "exchange_rate_date, exchange_rate_table_no, vat_exchange_rate, net_total, vat_total, gross_total, "
        "amount_due, payment_method, is_paid, internal_is_paid, payment_date, payment_description, system_info, "
        "client_number, additional_descriptions, order_number, order_date, is_split_payment, is_cash_accounting, "
        "is_self_billing, is_reverse_charge, margin_procedure_type, is_read, issue_place, xml_creation_timestamp, "
        "ksef_status, ksef_send_error, xml_content, upo_xml, qr_code_url, verification_code, upo_timestamp, "
        "use_iban, nbp_rate, nbp_rate_date, nbp_rate_table_no, notes, correction_reason, correction_type, "
        "correction_period, company_id, document_kind, proforma_status, created_at, updated_at, "
        "number_clash_ordinal, ksef_session_reference_number, ksef_document_hash, ksef_sent_document_hashes, " +
        m::contractor_snapshot_column_list() + ") VALUES (" + [] {
            // 63 marks for the listed values and 15 for the contractor snapshot make 78. The first
            // goes without a comma before it. SQLite refuses the statement when the marks and the
            // columns differ in number.
            std::string marks;
            for (int k = 0; k < 63 + 15; ++k) marks += k == 0 ? "?" : ", ?";
            return marks;
        }() + ")";
    try {
        auto statement = commands::RestoreStatement{sql, std::move(values)};
        // The snapshot's parameters follow the listed values: 63 values take the numbers 1 to 63,
        // so the snapshot begins at 64.
        const int next = static_cast<int>(statement.values.size()) + 1;
        auto bound = statement.bind(conn);
        m::ContractorSnapshot::bind_all(*bound, next, e.contractor_snapshot);
        bound->exec();
        // Taken right after the insert, since the one into `invoice_number_clashes` below can
        // change the last row id. The parts of the invoice and its pro-forma links use this id,
        // whether the archive's own was kept or moved.
        const std::int64_t row = conn.db().getLastInsertRowid();
        if (first_holder) {
            // Spaces, tabs and line breaks around the number are trimmed for the list, so " FV/1 "
            // is entered as "FV/1", and the first four characters of the issue date serve as the
            // year. The invoice row itself keeps the number as the archive gives it.
            auto listed = conn.prepare(
                "INSERT OR REPLACE INTO invoice_number_clashes (invoice_id, company_id, invoice_number, issue_year, "
                "first_invoice_id) VALUES (?, ?, trim(?, char(32, 9, 10, 11, 12, 13)), substr(?, 1, 4), ?)");
            listed->bind(1, row);
            listed->bind(2, target.company_id);
            listed->bind(3, i.invoice_number);
            listed->bind(4, i.issue_date);
            listed->bind(5, *first_holder);
            listed->exec();
        }
        return row;
    } catch (const std::exception& ex) {
        if (auto clash = key_clash(conn, ex, fmt::format("'{}'", i.invoice_number)))
            return std::unexpected(std::move(*clash));
        return std::unexpected(error_text(ex));
    }
}

// The parts belong to the invoice row `invoice_id`, whatever invoice id the archive's parts name.
util::Result<void> restore_invoice_parts(db::Connection& conn, const RestoreTarget& target, const InvoiceExport& e,
                                         std::int64_t invoice_id, const commands::RestoreIds& ids,
                                         AttachmentPlacer* placer) {
    const m::Invoice& i = e.invoice;
    const std::string who = fmt::format("'{}'", i.invoice_number);
    // An archive may give the accounts as a list or as one snapshot; the single one counts just
    // when the list is empty, so an account is not written twice. A copy is made because `e` may
    // not be changed.
    std::vector<m::BankAccountSnapshot> accounts = e.bank_accounts;
    if (accounts.empty() && e.bank_account_snapshot) accounts.push_back(*e.bank_account_snapshot);
    for (std::size_t p = 0; p < accounts.size(); ++p) {
        const auto& a = accounts[p];
        // The reference to `bank_accounts` is written as NULL: the invoice keeps the account's
        // data in its own row and does not depend on an account that may be changed or deleted.
        // `p` counts from 0 and becomes the display order.
        auto done = run(conn,
                        "INSERT INTO invoice_bank_accounts (invoice_id, display_order, bank_account_id, kind, "
                        "account_name, account_number, iban, swift, bank_name, opis_rachunku, currency_code, "
                        "identifier) VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {invoice_id, static_cast<std::int64_t>(p), a.kind, a.account_name,
                         commands::value_of(a.account_number), commands::value_of(a.iban), commands::value_of(a.swift),
                         commands::value_of(a.bank_name), commands::value_of(a.opis_rachunku),
                         commands::value_of(a.currency_code), commands::value_of(a.identifier)},
                        who);
        if (!done)
            return failed(fmt::format("Błąd importu rachunku bankowego (faktura '{}', display_order={})",
                                      i.invoice_number, p),
                          std::move(done.error()));
    }
    // The adjustments bring no ids of their own into the shifts; they are handed over together
    // under the new row id. Their error gets the invoice's number here, as no `who` goes into the
    // call.
    if (auto done = db::payment_adjustments::replace(conn, invoice_id, e.payment_adjustments); !done)
        return std::unexpected(
            fmt::format("Błąd importu rozliczenia faktury '{}': {}", i.invoice_number, done.error()));
    for (const auto& l : e.line_items) {
        // The line's id goes through its shift, so it stays unique beside the lines of other
        // companies. The first line that fails ends the restore of the invoice, and with it the
        // whole run.
        auto done = run(conn,
                        "INSERT INTO invoice_line_items (id, invoice_id, line_number, is_before_correction, name, "
                        "pkwiu, gtu_code, unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, "
                        "gross_amount, discount_percent, cn_code, description, vat_exemption_reason_type, "
                        "vat_exemption_reason, calc_mode, deposit_per_unit, unit_gross_price) VALUES (?, ?, ?, ?, "
                        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {ids.line_items.bind(l.id),
                         invoice_id,
                         l.line_number,
                         commands::value_of(l.is_before_correction),
                         l.name,
                         commands::value_of(l.pkwiu),
                         commands::value_of(l.gtu_code),
                         commands::value_of(l.unit),
                         l.quantity,
                         l.unit_net_price,
                         l.net_amount,
                         l.vat_rate,
                         l.vat_amount,
                         l.gross_amount,
                         commands::value_of(l.discount_percent),
                         commands::value_of(l.cn_code),
                         commands::value_of(l.description),
                         commands::value_of(l.vat_exemption_reason_type),
                         commands::value_of(l.vat_exemption_reason),
                         l.calc_mode,
                         commands::value_of(l.deposit_per_unit),
                         commands::value_of(l.unit_gross_price)},
                        who);
        if (!done) return failed("Błąd importu pozycji faktury", std::move(done.error()));
    }
    for (const auto& s : e.vat_summary) {
        auto done = run(conn,
                        "INSERT INTO invoice_vat_summary (id, invoice_id, vat_rate, net_amount, vat_amount, "
                        "gross_amount) VALUES (?, ?, ?, ?, ?, ?)",
                        {ids.vat_summary.bind(s.id), invoice_id, s.vat_rate, s.net_amount, s.vat_amount, s.gross_amount},
                        who);
        if (!done) return failed("Błąd importu podsumowania VAT", std::move(done.error()));
    }
    for (const auto& a : e.attachments) {
        // With a placer the row stores the name it returns for the file, which is why it is asked
        // before the insert. Without one the archive's name is stored unchanged.
        const std::string stored = placer != nullptr ? placer->place(a.filename) : a.filename;
        auto done = run(conn,
                        "INSERT INTO invoice_attachments (id, invoice_id, company_id, attachment_type, filename, "
                        "original_name, mime_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        {ids.attachments.bind(a.id), invoice_id, target.company_id, a.attachment_type, stored, a.original_name,
                         commands::value_of(a.mime_type), a.created_at},
                        who);
        if (!done) return failed("Błąd importu metadanych załącznika", std::move(done.error()));
    }
    for (const auto& s : e.additional_subjects) {
        if (auto done = execute(conn, commands::invoice_subject_import_query(s, invoice_id, ids)); !done)
            return failed("Błąd importu podmiotu dodatkowego", std::move(done.error()));
    }
    return {};
}

// Overlaps with `unsettled`: 'ready_to_send' is queued alone, 'sending' is both, 'pending' is
// unsettled alone, and any other status is neither.
bool queued_for_ksef(records::KsefStatus status) {
    return status == records::KsefStatus::ready_to_send || status == records::KsefStatus::sending;
}

// A send whose outcome was not known yet: KSeF may hold its document.
bool unsettled(records::KsefStatus status) {
    return status == records::KsefStatus::sending || status == records::KsefStatus::pending;
}

// Every hash a send writes down is a Base64 SHA-256 of this length.
constexpr std::size_t kSentHashLength = 44;
// The limit applies to distinct entries of the right form: of 40 such hashes the first 8 are
// dropped and the last 32 kept.
constexpr std::size_t kSentHashesKept = 32;

// The archive's list of sent documents as the invoice stores it: the latest kept, each once.
std::optional<std::string> stored_sent_hashes(const std::vector<std::string>& hashes) {
    // The views point into `hashes`, so the text must be put together before the function returns.
    std::vector<std::string_view> kept;
    // Walking from the end keeps the latest place of a repeated hash. A, B, A is gathered as A, B
    // and then written back to front as B, A, so the newest stays last.
    for (auto at = hashes.rbegin(); at != hashes.rend() && kept.size() < kSentHashesKept; ++at) {
        const std::string_view h = *at;
        // Length and alphabet are both tested, and an entry that fails is passed over without a
        // warning. A line feed inside an entry, for instance, would make it read back as two.
        const bool base64 = h.size() == kSentHashLength && h.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string_view::npos;
        if (base64 && std::ranges::find(kept, h) == kept.end()) kept.push_back(h);
    }
    // Without a usable hash the column gets NULL rather than an empty text.
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (auto at = kept.rbegin(); at != kept.rend(); ++at) out.append(*at).push_back('\n');
    return out;
}

// `restored_send` stores this as the invoice's own send error, so it stays with the invoice, apart
// from the warning `restore_invoices` gives for the restore as a whole.
constexpr std::string_view kCannotAskRestored =
    "Faktura wróciła z kopii bez zapisanej sesji wysyłki do KSeF, więc aplikacja nie może zapytać KSeF o wynik tej "
    "wysyłki. Sprawdź fakturę w KSeF, zanim użyjesz „Ponów wysyłanie”.";

// What an invoice's send comes back as. Sent to another environment's KSeF, or queued for it,
// the invoice is a draft here, without what its sends wrote down there. A send without a known
// outcome is asked of KSeF in the session written down beside it; without one, nothing can be
// asked and nothing may send it again on its own: it waits 'pending', as a send KSeF still
// processed does, for the synchronisation to find it or for the user's retry.
RestoredSend restored_send(const InvoiceExport& e, bool other_environment) {
    const m::Invoice& i = e.invoice;
    RestoredSend out{.status = i.ksef_status, .reference = i.ksef_reference_number, .error = i.ksef_send_error};
    // This branch returns before the session and the hashes are copied, so they stay empty for
    // every invoice from another environment, settled ones included. 'ready_to_send', 'sending'
    // and 'pending' become 'draft'; any other status is kept.
    if (other_environment) {
        if (unsettled(i.ksef_status)) {
            out.reference.reset();
            out.error.reset();
        }
        if (queued_for_ksef(i.ksef_status) || unsettled(i.ksef_status)) out.status = records::KsefStatus::draft;
        return out;
    }
    out.session = e.ksef_session_reference_number;
    out.document_hash = e.ksef_document_hash;
    out.sent_hashes = stored_sent_hashes(e.ksef_sent_document_hashes);
    // An empty text counts as missing, since KSeF cannot be asked with it.
    const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    // The session and the hash are needed together. A 'sending' invoice with a session but no hash
    // becomes 'pending' with the sentence above as its error; with both it stays 'sending' and
    // keeps the error it had. A settled invoice keeps its status whatever is missing.
    if (unsettled(i.ksef_status) && !(given(out.session) && given(out.document_hash))) {
        out.status = records::KsefStatus::pending;
        out.error = std::string(kCannotAskRestored);
        out.unaskable = true;
    }
    return out;
}

// The row ids the invoices got, in archive order.
util::Result<std::vector<std::int64_t>> restore_invoices(db::Connection& conn, const RestoreTarget& target,
                                                         const RestoreData& data, const commands::RestoreIds& ids,
                                                         core_events::EventSink& sink, AttachmentPlacer* placer,
                                                         commands::RestoreWarnings& warnings) {
    // Filled in archive order, so that `rows[n]` is the row of the archive's invoice n;
    // `restore_proforma_links` depends on that.
    std::vector<std::int64_t> rows;
    ArchiveInvoices& invoices = *data.invoices;
    rows.reserve(invoices.size());
    const auto total = static_cast<std::uint64_t>(invoices.size());
    progress(sink, "invoices", 0, total);
    // An archive of another environment: what it had queued for KSeF is not sent from here.
    const bool other_environment = data.manifest.environment != records::to_code(target.environment);
    // Counts the invoices whose status was changed, while `elsewhere` lists those that may have
    // reached the other KSeF. Three invoices 'ready_to_send', 'sending' and 'pending' give a count
    // of 3 and a list of two.
    std::size_t demoted = 0;
    Listed elsewhere;  // their sends' outcome unknown at the other environment's KSeF
    Listed unaskable;
    Listed unlinked;
    // The feed reads the same `invoices` on a thread of its own, so nothing else may read them
    // until it is destroyed when this function returns. The second reading for the pro-forma links
    // therefore waits for a function of its own.
    InvoiceFeed feed(invoices);
    for (std::size_t n = 0; n < invoices.size(); ++n) {
        if (n % kInvoiceStep == 0) progress(sink, "invoices", n, total);
        auto read = feed.next();
        if (!read) return std::unexpected(fmt::format("Błąd odczytu faktury z kopii: {}", read.error()));
        const InvoiceExport& e = *read;
        // Worked out once and used both for the lists below and for the row, so that the warnings
        // tell what was really written.
        const RestoredSend send = restored_send(e, other_environment);
        const std::string shown = fmt::format("\"{}\"", e.invoice.invoice_number);
        if (other_environment && send.status != e.invoice.ksef_status) ++demoted;
        if (other_environment && unsettled(e.invoice.ksef_status)) elsewhere.add(shown);
        if (send.unaskable) unaskable.add(shown);
        // `of` gives nothing for a contractor that is neither among the archive's rows nor matched
        // in the database. That is no failure: the invoice is written all the same, and the
        // buyer's data remain in its snapshot columns.
        if (e.invoice.contractor_id && !ids.contractors.of(*e.invoice.contractor_id)) unlinked.add(shown);
        auto row = insert_invoice(conn, target, e, send, ids);
        if (!row) {
            // A failed insert is first checked for a repeated KSeF number, because that sentence
            // can name both invoices. Any other failure is told with the number of this invoice
            // alone.
            if (auto holder = ksef_number_holder(conn, target.company_id, e.invoice.ksef_number))
                return std::unexpected(fmt::format(
                    "Kopia jest uszkodzona: faktury '{}' i '{}' mają w niej ten sam numer KSeF {}, więc aplikacja jej "
                    "nie przywróciła.",
                    *holder, e.invoice.invoice_number, e.invoice.ksef_number.value_or("")));
            return failed(fmt::format("Błąd importu faktury '{}'", e.invoice.invoice_number), std::move(row.error()));
        }
        if (auto done = restore_invoice_parts(conn, target, e, *row, ids, placer); !done)
            return std::unexpected(std::move(done.error()));
        rows.push_back(*row);
    }
    // The last invoice is gone: what reading it took goes back before the next members are read.
    give_back_memory();
    // The lists are complete here, so each warning covers the whole archive in one sentence
    // instead of one per invoice.
    if (unlinked.count > 0)
        warnings.push(
            fmt::format("Aplikacja przywróciła faktury bez powiązania z kontrahentem, którego nie ma w kopii; "
                        "dane nabywcy zostają na fakturach ({}): {}.",
                        unlinked.count, unlinked.text()));
    // Given whenever the environments differ, even with a count of 0; the other warnings here need
    // at least one entry in their list.
    if (other_environment)
        warnings.push(
            fmt::format("Kopia pochodzi ze środowiska KSeF \"{}\", a baza należy do środowiska \"{}\"; "
                        "aplikacja przywróciła faktury czekające na wysyłkę do KSeF jako szkice ({}).",
                        data.manifest.environment, records::to_code(target.environment), demoted));
    if (elsewhere.count > 0)
        warnings.push(fmt::format("Wysyłka tych faktur do KSeF środowiska \"{}\" nie miała jeszcze wyniku, więc "
                                  "mogą one już być w KSeF tamtego środowiska; sprawdź je tam, zanim wyślesz je "
                                  "tutaj ({}): {}.",
                                  data.manifest.environment, elsewhere.count, elsewhere.text()));
    // Belongs to a restore within one environment: `restored_send` returns before it sets
    // `unaskable` when the environments differ, so an invoice cannot stand both here and in
    // `elsewhere`.
    if (unaskable.count > 0)
        warnings.push(fmt::format("Kopia nie zawiera sesji wysyłki do KSeF faktur, których wysyłka nie miała jeszcze "
                                  "wyniku, więc aplikacja nie może zapytać KSeF o ich wynik; faktury czekają na wynik "
                                  "i nie zostaną wysłane ponownie same ({}): {}. Sprawdź je w KSeF, zanim użyjesz "
                                  "„Ponów wysyłanie”.",
                                  unaskable.count, unaskable.text()));
    return rows;
}

util::Result<void> restore_proforma_links(db::Connection& conn, const RestoreData& data,
                                          const commands::RestoreIds& ids, const std::vector<std::int64_t>& rows,
                                          commands::RestoreWarnings& warnings) {
    // A second pass, because the two invoices of a pair can name each other, and one of them is
    // not in the table yet when the other is inserted. The list holds the places of those that
    // name another, so the rest are not read again.
    for (const std::size_t index : data.invoices->proforma_links()) {
        auto read = data.invoices->read(index);
        if (!read) return std::unexpected(fmt::format("Błąd odczytu faktury z kopii: {}", read.error()));
        const m::Invoice& i = read->invoice;
        // `index` is a place in the archive, not an id: place 3 picks the row of the fourth
        // invoice, whatever id it got.
        const std::int64_t row = rows[index];
        auto changed =
            changes_of(conn, "UPDATE invoices SET parent_proforma_id = ?, realized_as_invoice_id = ? WHERE id = ?",
                       {ids.invoices.bind(i.parent_proforma_id), ids.invoices.bind(i.realized_as_invoice_id), row});
        if (!changed)
            return std::unexpected(fmt::format("Błąd odtwarzania powiązań pro-formy dla faktury '{}': {}",
                                               i.invoice_number, changed.error()));
        // A row that was not updated gives a warning and the restore goes on; the invoice stays,
        // without its link.
        if (*changed != 1)
            warnings.push(fmt::format("Aplikacja nie odtworzyła powiązania pro-formy z fakturą \"{}\" (id {}).",
                                      i.invoice_number, row));
    }
    return {};
}

util::Result<void> restore_links(db::Connection& conn, ArchiveLinks& links, const commands::RestoreIds& ids) {
    // Runs after the invoices, since both ends of a link are invoice ids, which go through the
    // same shift as the invoices themselves. The numbers and totals beside them are the archive's
    // and are not worked out again from the invoices.
    auto advance = links.first().each([&](const m::InvoiceAdvanceLink& a) -> util::Result<void> {
        auto done = run(conn,
                        "INSERT INTO invoice_advance_links (id, settlement_invoice_id, advance_invoice_id, "
                        "advance_vat_summary, advance_invoice_number, advance_ksef_number, advance_net_total, "
                        "advance_vat_total, advance_gross_total, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {ids.advance_links.bind(a.id), ids.invoices.bind(a.settlement_invoice_id),
                         ids.invoices.bind(a.advance_invoice_id), a.advance_vat_summary,
                         a.advance_invoice_number, commands::value_of(a.advance_ksef_number), a.advance_net_total,
                         a.advance_vat_total, a.advance_gross_total, a.created_at},
                        fmt::format("'{}'", a.advance_invoice_number));
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    });
    if (!advance) return failed("Błąd importu powiązania zaliczkowego", std::move(advance.error()));
    // A key clash here is told with the number of the original invoice, as the link does not hold
    // the correction's own number.
    auto correction = links.second().each([&](const m::InvoiceCorrectionLink& c) -> util::Result<void> {
        auto done =
            run(conn,
                "INSERT INTO invoice_correction_links (id, correction_invoice_id, original_invoice_id, "
                "original_invoice_number, original_issue_date, original_ksef_number, created_at) VALUES (?, "
                "?, ?, ?, ?, ?, ?)",
                {ids.correction_links.bind(c.id), ids.invoices.bind(c.correction_invoice_id),
                 ids.invoices.bind(c.original_invoice_id), c.original_invoice_number,
                 c.original_issue_date, commands::value_of(c.original_ksef_number), c.created_at},
                fmt::format("'{}'", c.original_invoice_number));
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    });
    if (!correction) return failed("Błąd importu powiązania korygującego", std::move(correction.error()));
    return {};
}

// ---------------------------------------------------------------- 8.–10. loose records

util::Result<void> restore_template_accounts(db::Connection& conn, std::int64_t template_id,
                                             const commands::IdShift& accounts_ids, commands::RestoreRecord& record,
                                             commands::RestoreWarnings& warnings, std::string_view label) {
    constexpr std::string_view sql =
        "INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku) VALUES (?, ?, "
        "?, ?)";
    // Three shapes are taken. A list in `bank_accounts` settles the matter, even an empty one.
    // Another value that is not null is refused with a warning. With no value or null, the single
    // `bank_account_id` is used instead.
    const nlohmann::json& t = record.record();
    const auto found = t.is_object() ? t.find("bank_accounts") : t.end();
    // The pointer leads into the record, so the record may not be changed while it is in use. For
    // a template that is no object it stays null.
    const nlohmann::json* accounts = t.is_object() && found != t.end() ? &*found : nullptr;
    auto refused = [](std::string e) { return failed("Błąd importu rachunku szablonu", std::move(e)); };
    if (accounts != nullptr && accounts->is_array()) {
        // Grows with each account written, not with each element: an account, the number 5 and
        // another account give the orders 0 and 1, without a gap.
        std::int64_t order = 0;
        for (const auto& element : *accounts) {
            if (!element.is_object()) {
                record.invalid_entry("bank_accounts",
                                     fmt::format("w kopii: {}", commands::shorten(commands::compact_json(element), 40)),
                                     "aplikacja pominęła tę pozycję");
                continue;
            }
            // Each entry is read as a record of its own, under the template's label, so a warning
            // about one of its fields still names the template.
            commands::RestoreRecord account(record.label(), element, warnings, commands::RestoreSection::Templates);
            auto done =
                run(conn, sql,
                    {template_id, order, accounts_ids.bind(account.opt_int("bank_account_id", commands::kAnyInt)),
                     commands::value_of(account.opt_text("opis_rachunku"))},
                    label);
            if (!done) return refused(std::move(done.error()));
            ++order;
        }
        return {};
    }
    // The template itself stays restored, without accounts; `bank_account_id` is not taken as a
    // substitute for the refused value.
    if (accounts != nullptr && !accounts->is_null()) {
        record.warn("bank_accounts", commands::Problem::Invalid, "aplikacja pominęła wszystkie rachunki szablonu",
                    accounts);
        return {};
    }
    // The single account goes in at order 0 with no `opis_rachunku`. A template without this id
    // simply has no account, which is no error.
    if (const auto account = record.opt_int("bank_account_id", commands::kAnyInt)) {
        if (auto done = run(conn, sql, {template_id, std::int64_t{0}, accounts_ids.bind(*account), commands::RestoreValue()},
                            label);
            !done)
            return refused(std::move(done.error()));
    }
    return {};
}

// Once a template's or schedule's lines are taken as their text, the record's own lines (its
// text `text_size` bytes) go before its row is written: a long list is not held twice while the
// database takes it.
void drop_lines(nlohmann::json& record, std::uint64_t text_size) {
    if (!record.is_object()) return;
    // An empty array takes the place of the lines while the key stays, so whatever reads the
    // record afterwards still finds a list there.
    if (const auto lines = record.find("line_items"); lines != record.end()) *lines = nlohmann::json::array();
    release_after(parse_cost(static_cast<std::size_t>(text_size), 0));
}

util::Result<void> restore_loose(db::Connection& conn, std::int64_t company_id, const RestoreData& data,
                                 const commands::RestoreIds& ids, core_events::EventSink& sink,
                                 commands::RestoreWarnings& warnings) {
    progress(sink, "products", 0, data.products->size());
    for (std::size_t n = 0; n < data.products->size(); ++n) {
        auto read = data.products->read(n);
        if (!read) return std::unexpected(fmt::format("Błąd importu produktu: {}", read.error()));
        const nlohmann::json& p = *read;
        // The VAT is worked out first, and its notes are passed on before the import query, which
        // takes the result, can add warnings of its own.
        const auto vat = commands::restored_product_vat(p);
        for (const auto& note : vat.notes) warnings.push(note);
        if (auto done = execute(conn, commands::product_import_query(p, company_id, vat, warnings, ids)); !done)
            return failed("Błąd importu produktu", std::move(done.error()));
    }
    progress(sink, "templates", 0, data.templates->size());
    for (std::size_t n = 0; n < data.templates->size(); ++n) {
        auto read = data.templates->read(n);
        if (!read) return std::unexpected(fmt::format("Błąd importu szablonu: {}", read.error()));
        nlohmann::json& t = *read;
        // Taken while the record is still whole; the template's row, its accounts and its subjects
        // all use it in their messages.
        const std::string label = commands::RestoreRecord::label_of(t);
        // The lines must be turned into text before `drop_lines` empties them; the other way round
        // the template would be written without its lines.
        auto lines = commands::restored_line_items_json(t, commands::RestoreSection::Templates, warnings,
                                                        data.templates->text_size(n));
        drop_lines(t, data.templates->text_size(n));
        if (auto done =
                execute(conn, commands::template_import_query(t, company_id, std::move(lines.json), warnings, ids), label);
            !done)
            return failed("Błąd importu szablonu", std::move(done.error()));
        // Read before the accounts and subjects are inserted, as each insert can change the last
        // row id. It is right also when the template's archive id was moved.
        const std::int64_t template_id = conn.db().getLastInsertRowid();
        commands::RestoreRecord record(label, t, warnings, commands::RestoreSection::Templates);
        if (auto done = restore_template_accounts(conn, template_id, ids.bank_accounts, record, warnings, label); !done)
            return done;
        // The subjects follow their template because they need its row id. Their label names both,
        // in the form "X (szablon Y)", since a subject alone would be hard to find.
        for (const auto& s : record.list("additional_subjects", true)) {
            std::string subject_label = fmt::format("{} (szablon {})", commands::RestoreRecord::label_of(s), label);
            if (auto done = execute(conn, commands::template_subject_import_query(s, template_id, std::move(subject_label),
                                                                                  warnings, ids));
                !done)
                return failed("Błąd importu podmiotu szablonu", std::move(done.error()));
        }
    }
    // Schedules come after the invoices, since a schedule can name the last invoice generated from
    // it, and that reference needs the invoices' shift and rows.
    progress(sink, "recurring", 0, data.recurring->size());
    for (std::size_t n = 0; n < data.recurring->size(); ++n) {
        auto read = data.recurring->read(n);
        if (!read) return std::unexpected(fmt::format("Błąd importu faktury cyklicznej: {}", read.error()));
        nlohmann::json& r = *read;
        // As with the templates, the text is taken before the lines are dropped. Here
        // `lines.changed` goes along as well, which tells the import query whether the lines
        // differ from the archive's.
        auto lines = commands::restored_line_items_json(r, commands::RestoreSection::Recurring, warnings,
                                                        data.recurring->text_size(n));
        drop_lines(r, data.recurring->text_size(n));
        if (auto done = execute(conn, commands::recurring_import_query(r, company_id, std::move(lines.json),
                                                                        lines.changed, warnings, ids));
            !done)
            return failed("Błąd importu faktury cyklicznej", std::move(done.error()));
    }
    return {};
}

// ---------------------------------------------------------------- 11.–12. UPO and sync state

util::Result<void> restore_upo_and_sync(db::Connection& conn, const RestoreTarget& target, const RestoreData& data,
                                        const commands::RestoreIds& ids, core_events::EventSink& sink) {
    const std::size_t upo_count = data.upo_data->size();
    progress(sink, "upo_data", 0, upo_count);
    for (std::size_t n = 0; n < upo_count; ++n) {
        auto read = data.upo_data->read(n);
        if (!read) return std::unexpected(fmt::format("Błąd importu UPO: {}", read.error()));
        const UpoDataExport& u = *read;
        // The link goes through the same helper as an invoice's, here with the KSeF number, and
        // its result is stored in place of the archive's link.
        const auto qr =
            commands::config::trusted_verification_link(u.upo.qr_code_url, target.environment, u.upo.ksef_number);
        // `OR IGNORE` leaves out a row that would repeat a key, so the first one stands and the
        // restore goes on. No id is written, which is why this table is missing from the list in
        // `restore_ids`.
        auto done =
            run(conn,
                "INSERT OR IGNORE INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, "
                "verification_code, upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {u.upo.ksef_number, target.company_id, commands::value_of(u.upo.ksef_reference_number),
                 u.upo.verification_code, u.upo.upo_timestamp, commands::value_of(qr), commands::value_of(u.upo_xml)});
        if (!done) return std::unexpected(fmt::format("Błąd importu UPO: {}", done.error()));
    }
    // These rows belong to an invoice, so both their own id and the invoice's go through the
    // shifts, and they have to follow the invoices.
    auto upo = data.upo_rows->each([&](const UpoRow& u) {
        return run(conn,
                   "INSERT OR IGNORE INTO invoice_upo (id, invoice_id, ksef_reference_number, upo_xml, "
                   "downloaded_at) VALUES (?, ?, ?, ?, ?)",
                   {ids.invoice_upo.bind(u.id), ids.invoices.bind(u.invoice_id), u.ksef_reference_number,
                    commands::value_of(u.upo_xml), u.downloaded_at});
    });
    if (!upo) return std::unexpected(fmt::format("Błąd importu UPO (legacy): {}", upo.error()));
    progress(sink, "sync_state", 0, 1);
    // A plain INSERT, unlike its neighbours: a row that repeats a key ends the restore, and the
    // subject type is what the sentence then names. The company is the target's and not one read
    // from the archive.
    auto cursors = data.sync_state->first().each([&](const SyncStateRow& s) {
        return run(conn,
                   "INSERT INTO ksef_sync_state (id, company_id, subject_type, permanent_storage_hwm_date, "
                   "last_permanent_storage_date, last_sync_at, last_export_reference, is_truncated, "
                   "total_synced_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {ids.sync_state.bind(s.id), target.company_id, s.subject_type,
                    commands::value_of(s.permanent_storage_hwm_date), commands::value_of(s.last_permanent_storage_date),
                    commands::value_of(s.last_sync_at), commands::value_of(s.last_export_reference),
                    commands::value_of(s.is_truncated), s.total_synced_count, s.created_at, s.updated_at},
                   s.subject_type);
    });
    if (!cursors) return failed("Błąd importu stanu synchronizacji", std::move(cursors.error()));
    // The same number given twice adds nothing to the list, so a repeat is left out instead of
    // failing the restore.
    auto numbers = data.sync_state->second().each([&](const SyncedNumberRow& n) {
        return run(conn, "INSERT OR IGNORE INTO ksef_synced_numbers (company_id, ksef_number, synced_at) VALUES (?, ?, ?)",
                   {target.company_id, n.ksef_number, n.synced_at});
    });
    if (!numbers) return std::unexpected(fmt::format("Błąd importu zsynchronizowanych numerów: {}", numbers.error()));
    return {};
}

}  // namespace

void emit_import_progress(core_events::EventSink& sink, std::string_view step, std::uint64_t current,
                          std::uint64_t total) {
    // `current` and `total` count the records of the step named. A step without a natural count,
    // such as the company, passes 0 of 1.
    sink.emit(records::Event::BackupImportProgress,
              core_events::to_payload(ProgressPayload{.step = std::string(step), .current = current, .total = total}));
}

// The order is that of the 20 columns `restore_company` sets, and any SQL these values are bound
// to must follow it. The context is a parameter, so the caller can store another value than the
// one in `c`.
std::vector<commands::RestoreValue> company_values(const m::CompanyConfig& c, commands::RestoreValue idwew) {
    return {c.company_name,
            c.nip,
            commands::value_of(c.regon),
            commands::value_of(c.krs),
            c.street,
            c.building_number,
            commands::value_of(c.apartment_number),
            c.postal_code,
            c.city,
            c.country_code,
            commands::value_of(c.address_line1),
            commands::value_of(c.address_line2),
            commands::value_of(c.email),
            commands::value_of(c.phone),
            c.invoice_number_pattern,
            c.download_filename_pattern,
            commands::value_of(c.correction_number_pattern),
            commands::value_of(c.next_correction_sequence),
            commands::value_of(c.last_correction_period),
            std::move(idwew)};
}

std::string describe_auth_context(const std::optional<std::string>& idwew) {
    // Without an internal identifier the context is the NIP, so a change to none reads "jest: NIP"
    // in the warning.
    return idwew ? "identyfikator wewnętrzny jednostki " + *idwew : std::string("NIP");
}

util::Result<std::vector<std::string>> import_data_inner(db::Connection& conn, const RestoreTarget& target,
                                                         const RestoreData& data, core_events::EventSink& sink,
                                                         AttachmentPlacer* placer) {
    commands::RestoreWarnings warnings;
    // The answer is used twice: `restore_ids` matches the shared contractors when it is false, and
    // `restore_contractors` decides by it whom an unmatched one belongs to.
    auto shared_wiped = wipe(conn, target.company_id);
    if (!shared_wiped) return std::unexpected(std::move(shared_wiped.error()));

    // Has its place between the wipe and the first insert: the archive's ids are compared with the
    // rows that stay, and a row written before this would itself count as a clash.
    auto ids = restore_ids(conn, data, *shared_wiped);
    if (!ids) return std::unexpected(std::move(ids.error()));

    progress(sink, "company", 0, 1);
    if (auto done = restore_company(conn, target.company_id, data.company, warnings); !done)
        return std::unexpected(std::move(done.error()));

    // Contractors and bank accounts come before the invoices and templates, whose rows refer to
    // them.
    progress(sink, "contractors", 0, data.contractors->size());
    if (auto done = restore_contractors(conn, target.company_id, *data.contractors, *shared_wiped, *ids); !done)
        return std::unexpected(std::move(done.error()));

    progress(sink, "bank_accounts", 0, data.bank_accounts->size());
    // The accounts get their ids through the shift that the template accounts use later, so the
    // references still meet. An account with a repeated key is told under its own name.
    auto accounts = data.bank_accounts->each([&](const m::BankAccount& a) -> util::Result<void> {
        auto done =
            run(conn,
                "INSERT INTO bank_accounts (id, kind, account_name, account_number, iban, swift, bank_name, "
                "identifier, description, currency_code, is_default, is_active, send_opis_rachunku, "
                "company_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {ids->bank_accounts.bind(a.id), a.kind, a.account_name, a.account_number, a.iban, commands::value_of(a.swift),
                 commands::value_of(a.bank_name), commands::value_of(a.identifier), commands::value_of(a.description),
                 a.currency_code, commands::value_of(a.is_default), commands::value_of(a.is_active),
                 commands::value_of(a.send_opis_rachunku), target.company_id, a.created_at, a.updated_at});
        if (!done) return std::unexpected(fmt::format("Błąd importu konta '{}': {}", a.account_name, done.error()));
        return {};
    });
    if (!accounts) return std::unexpected(std::move(accounts.error()));

    // The row ids come back by place in the archive, for the pro-forma links that are set next,
    // once every invoice has its row.
    auto rows = restore_invoices(conn, target, data, *ids, sink, placer, warnings);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto done = restore_proforma_links(conn, data, *ids, *rows, warnings); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = restore_links(conn, *data.links, *ids); !done) return std::unexpected(std::move(done.error()));
    if (auto done = restore_loose(conn, target.company_id, data, *ids, sink, warnings); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = restore_upo_and_sync(conn, target, data, *ids, sink); !done)
        return std::unexpected(std::move(done.error()));
    // Reached when every step has succeeded; the messages tell the user what came back changed or
    // left out, and none of them is a failure.
    return std::move(warnings).into_messages();
}

}  // namespace fakton::backup
