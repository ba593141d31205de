/*
 * Numbers, creates, edits, cancels and converts pro-formas, which are rows of the invoices table
 * told apart by document_kind. The status goes from pending to cancelled or realized, and from
 * realized back to pending when the resulting invoice is deleted. Each of these changes is an
 * UPDATE that names the expected old status in its WHERE clause, so the row count tells whether it
 * took place. Creation and conversion pass lambdas to the shared invoice code, which calls them
 * with the connection it works on. A finished conversion leaves two links: parent_proforma_id on
 * the invoice and realized_as_invoice_id on the pro-forma.
 */
#include "commands/proformas.hpp"

#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "commands/recurring_schedules.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::commands::proformas {

namespace {

constexpr const char* kTarget = "app_lib::commands::proformas";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

// The year by the machine's time zone, not UTC, so around New Year the local calendar decides
// which numbering series is used. tm_year counts from 1900, hence the addition.
std::int32_t local_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// Reads a whole decimal integer or nothing. std::from_chars takes a minus but no plus, so one
// leading plus is removed first: "+5" gives 5, "-3" gives -3. "5a" fails because text is left
// over, and a value too large for Int fails through the error code.
template <class Int>
std::optional<Int> parse_signed(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One write judged by its row count: the database's error, or the number of rows changed.
template <class Bind>
util::Result<int> write(db::Connection& conn, const char* sql, Bind&& bind) {
    try {
        auto st = conn.prepare(sql);
        bind(*st);
        // exec returns the number of rows changed. Zero is no error here; each caller decides what
        // a missed row means. The error text is returned without being logged, so the caller adds
        // its own context.
        return st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A write of the conversion that must change exactly the new invoice.
util::Result<void> write_new_invoice(db::Connection& conn, const char* sql, const char* failure, const char* missed,
                                     std::int64_t invoice_id, const std::function<void(SQLite::Statement&)>& bind) {
    // Two different failures give the user the same message: a database error, whose cause goes
    // through log_and_err, and a statement that matched no row, for which the missed text is
    // logged. That text needs one placeholder, filled with the invoice id.
    auto changed = write(conn, sql, bind);
    if (!changed) return std::unexpected(util::log_and_err(failure, changed.error()));
    if (*changed != 1) {
        logger()->error(fmt::runtime(missed), invoice_id);
        return std::unexpected(std::string(failure));
    }
    return {};
}

// Exactly "YYYY-MM-DD" naming a real day.
bool is_calendar_date(std::string_view text) {
    // The length is tested first, so the fixed positions read here and in the loop exist. The loop
    // then insists on digits, and parse_schedule_date judges the day: "2024-2-01" already fails on
    // length, while "2024-02-30" has the right shape and is left to the parser.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    return recurring::parse_schedule_date(text).has_value();
}

}  // namespace

// Takes the sequence out of "PF/<sequence>/<year>" and returns nothing for a different shape,
// prefix or year. For "PF/12/2025" and 2025 the slashes stand at 2 and 5, so the two characters
// from position 3 give 12. A third slash is refused, as is a year that does not fit 32 bits.
std::optional<std::int64_t> parse_proforma_seq(std::string_view number, std::int32_t year) {
    const auto first = number.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = number.find('/', first + 1);
    if (second == std::string_view::npos || number.find('/', second + 1) != std::string_view::npos)
        return std::nullopt;
    if (number.substr(0, first) != "PF") return std::nullopt;
    const auto parsed_year = parse_signed<std::int32_t>(number.substr(second + 1));
    if (!parsed_year || *parsed_year != year) return std::nullopt;
    return parse_signed<std::int64_t>(number.substr(first + 1, second - first - 1));
}

// Gives the number after the highest one stored for this company and year. Gaps are not refilled:
// with PF/1, PF/2 and PF/5 present the next is PF/6. Without a usable number the result is PF/1,
// since the search starts from 0 and so passes over zero and negative sequences. Run it in the
// transaction that stores the number, or another writer may arrive at the same one.
util::Result<std::string> allocate_proforma_number_conn(db::Connection& conn, std::int64_t company_id,
                                                        std::int32_t year) {
    std::int64_t highest = 0;
    try {
        auto st = conn.prepare(
            "SELECT invoice_number FROM invoices WHERE company_id = ? AND document_kind = 'proforma' AND "
            "invoice_number LIKE ?");
        st->bind(1, company_id);
        // The pattern only narrows the rows, because "%" matches any text, further slashes
        // included. parse_proforma_seq decides which of them count, and comparing integers puts 10
        // above 9, which text order would not.
        st->bind(2, fmt::format("PF/%/{}", year));
        while (st->executeStep()) {
            const auto seq = parse_proforma_seq(st->getColumn(0).getString(), year);
            if (seq && *seq > highest) highest = *seq;
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się pobrać numerów pro-form", e.what()));
    }
    // A stored (restored, imported) number at the largest sequence has no successor.
    if (highest == std::numeric_limits<std::int64_t>::max()) {
        logger()->error("Company {}: pro-forma sequence {} reached in {} — nothing can follow it", company_id, highest,
                        year);
        return std::unexpected(std::string(
            "Numer kolejny pro-formy osiągnął największą możliwą wartość — zmień numer pro-formy o tej wartości"));
    }
    // The check above keeps this addition from overflowing.
    return fmt::format("PF/{}/{}", highest + 1, year);
}

// Reserves nothing: the number is computed on a connection of its own and not stored, so a
// pro-forma created afterwards can take it first. create_proforma_core computes its number anew.
util::Result<std::string> allocate_proforma_number(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się pobrać numerów pro-form", conn.error()));
    return allocate_proforma_number_conn(**conn, company_id, local_year());
}

// Reads the status of one pro-forma and keeps the ways of failing apart: no such row in this
// company, a row of another document kind, an unreadable status, and an empty one. The functions
// that edit, cancel and convert start here, so an ordinary invoice id is refused before they
// write.
util::Result<records::ProformaStatus> load_proforma_status(const db::Pool& pool, std::int64_t company_id,
                                                           std::int64_t id) {
    constexpr const char* context = "Nie udało się pobrać pro-formy";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT document_kind, proforma_status FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, id);
        st->bind(2, company_id);
        if (!st->executeStep())
            return std::unexpected(fmt::format("Pro-forma o id={} nie istnieje lub nie należy do tej firmy", id));
        if (st->getColumn(0).getString() != "proforma")
            return std::unexpected(fmt::format("Dokument o id={} nie jest pro-formą", id));
        // Two layers are unpacked: the outer result fails when the column cannot be read as a
        // status, the inner optional is empty when the column is NULL. A NULL is treated as
        // inconsistent data and not as pending.
        auto status = db::try_get_enum<std::optional<records::ProformaStatus>>(*st, "proforma_status");
        if (!status) return std::unexpected(std::move(status.error()));
        const auto& stored = *status;
        if (!stored) return std::unexpected(fmt::format("Pro-forma o id={} ma pusty status — dane niespójne", id));
        return *stored;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// The verb is a Polish infinitive set into the message, so callers pass it in that form, such as
// "anulować". The message also names the current status by its stored code.
util::Result<void> require_pending(records::ProformaStatus status, std::string_view verb) {
    if (status == records::ProformaStatus::pending) return {};
    return std::unexpected(fmt::format("Nie można {} pro-formy w statusie '{}' — operacja możliwa tylko dla 'pending'",
                                       verb, records::to_code(status)));
}

util::Result<invoices::CreateInvoiceResult> create_proforma_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                                 std::int64_t company_id,
                                                                 db::models::CreateInvoicePayload request) {
    request.is_proforma = true;
    // A number sent by the caller is dropped; the numbering step below supplies the one to store.
    request.invoice_number.reset();
    // Whatever the page sent: a pro-forma is always an issued VAT document.
    request.direction = records::Direction::issued;
    request.invoice_type = records::InvoiceType::VAT;
    // Read once, before the step runs, so the search for the highest number and the new number use
    // the same year even if midnight of New Year passes meanwhile.
    const std::int32_t year = local_year();
    // The step computes the number on the connection create_invoice_core hands it, next to the
    // insert, instead of in advance. It captures local variables by reference and is passed by
    // address, so it is valid only during this call.
    const invoices::InTransactionStep numbering{
        .run = [&](db::Connection& conn) -> util::Result<std::optional<std::string>> {
            auto number = allocate_proforma_number_conn(conn, company_id, year);
            if (!number) return std::unexpected(std::move(number.error()));
            return std::optional<std::string>(std::move(*number));
        },
        .settles_number = true,
        .after_write = {},
    };
    return invoices::create_invoice_core(pool, rates, company_id, std::move(request), &numbering);
}

util::Result<db::models::InvoiceWithDetails> update_proforma_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                                  core_events::EventSink& events,
                                                                  std::int64_t company_id, std::int64_t id,
                                                                  db::models::CreateInvoicePayload request) {
    // The status is checked here because the shared update is called in its unguarded form;
    // require_pending is what keeps cancelled and realized pro-formas from being edited through
    // this function.
    auto status = load_proforma_status(pool, company_id, id);
    if (!status) return std::unexpected(std::move(status.error()));
    if (auto ok = require_pending(*status, "edytować"); !ok) return std::unexpected(std::move(ok.error()));
    constexpr const char* context = "Nie udało się pobrać numeru dokumentu";
    std::string number;
    {
        // The inner block lets go of this connection before update_invoice_unguarded receives the
        // pool, so this function does not hold one during the update.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        try {
            auto st = (*conn)->prepare("SELECT invoice_number FROM invoices WHERE id = ? AND company_id = ?");
            st->bind(1, id);
            st->bind(2, company_id);
            if (!st->executeStep())
                return std::unexpected(fmt::format("Dokument o id={} nie istnieje lub nie należy do tej firmy", id));
            number = st->getColumn(0).getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(context, e.what()));
        }
    }
    // A pro-forma keeps its number, direction and type whatever the editor sends.
    request.invoice_number = std::move(number);
    request.direction = records::Direction::issued;
    request.invoice_type = records::InvoiceType::VAT;
    return invoices::update_invoice_unguarded(rates, events, pool, company_id, id, std::move(request));
}

util::Result<void> cancel_proforma_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto status = load_proforma_status(pool, company_id, id);
    if (!status) return std::unexpected(std::move(status.error()));
    // This check gives the precise refusal with the current status. The condition in the UPDATE is
    // what decides: if two calls both read pending, the first changes 1 row and the second 0, and
    // the second gets the message about another operation.
    if (auto ok = require_pending(*status, "anulować"); !ok) return ok;
    constexpr const char* context = "Nie udało się anulować pro-formy";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    auto changed = write(**conn,
                         "UPDATE invoices SET proforma_status = 'cancelled' WHERE id = ? AND company_id = ? AND "
                         "proforma_status = 'pending'",
                         [&](SQLite::Statement& st) {
                             st.bind(1, id);
                             st.bind(2, company_id);
                         });
    if (!changed) return std::unexpected(util::log_and_err(context, changed.error()));
    // Another operation changed it since the status was read.
    if (*changed != 1)
        return std::unexpected(std::string("Pro-forma została w międzyczasie zrealizowana lub anulowana przez inną "
                                           "operację"));
    return {};
}

// Loads a pro-forma and, if it was realized, the invoice made from it. Only the pro-forma is
// required: a linked invoice that cannot be loaded for this company is logged and left empty, so a
// broken link does not make the pro-forma unreadable.
util::Result<ProformaWithRealizedInvoice> get_proforma_with_realized_invoice_core(const db::Pool& pool,
                                                                                  std::int64_t company_id,
                                                                                  std::int64_t id) {
    auto proforma = invoices::fetch_invoice_details(pool, id, company_id);
    if (!proforma) return std::unexpected(std::move(proforma.error()));
    if (proforma->invoice.document_kind != records::DocumentKind::proforma)
        return std::unexpected(fmt::format("Dokument o id={} nie jest pro-formą", id));
    ProformaWithRealizedInvoice out{.proforma = std::move(*proforma), .realized_invoice = std::nullopt};
    if (const auto linked = out.proforma.invoice.realized_as_invoice_id) {
        auto invoice = invoices::fetch_invoice_details(pool, *linked, company_id);
        if (invoice)
            out.realized_invoice = std::move(*invoice);
        else
            logger()->warn("Pro-forma id={} wskazuje na fakturę id={}, której nie da się wczytać dla firmy {} — link "
                           "pominięty: {}",
                           id, *linked, company_id, invoice.error());
    }
    return out;
}

// Makes a realized pro-forma convertible again once its invoice is deleted. It uses the caller's
// connection and so belongs to whatever transaction is open there. It returns nothing: a failure
// or a missed row is only logged and cannot stop the caller's deletion.
void revert_proforma_after_invoice_delete(db::Connection& conn, std::int64_t company_id, std::int64_t proforma_id,
                                          std::int64_t invoice_id) {
    // The link must name the deleted invoice or be NULL already. If pro-forma 7 was realized as
    // invoice 12, deleting invoice 9 leaves it realized. Both columns change together, so a
    // pending pro-forma keeps no link.
    auto changed = write(conn,
                         "UPDATE invoices SET proforma_status = 'pending', realized_as_invoice_id = NULL WHERE id = ? "
                         "AND company_id = ? AND document_kind = 'proforma' AND proforma_status = 'realized' AND "
                         "(realized_as_invoice_id = ? OR realized_as_invoice_id IS NULL)",
                         [&](SQLite::Statement& st) {
                             st.bind(1, proforma_id);
                             st.bind(2, company_id);
                             st.bind(3, invoice_id);
                         });
    if (!changed)
        logger()->error("Błąd cofania pro-formy id={} do 'pending' po usunięciu faktury id={}: {}", proforma_id,
                        invoice_id, changed.error());
    else if (*changed == 1)
        logger()->info("Pro-forma id={} wróciła do statusu 'pending' po usunięciu faktury id={}", proforma_id, invoice_id);
    else
        logger()->warn("Nie udało się cofnąć pro-formy id={} do 'pending' po usunięciu faktury id={} — wiersz nie "
                       "istnieje, nie jest pro-formą, albo wskazuje już na inną fakturę",
                       proforma_id, invoice_id);
}

namespace {

// The invoice a conversion makes goes to KSeF, which takes no VAT or advance invoice without its
// buyer: read in the conversion's transaction, from the copy it just wrote.
util::Result<void> require_buyer(db::Connection& conn, std::int64_t company_id, std::int64_t proforma_id,
                                 std::int64_t invoice_id) {
    constexpr const char* context = "Nie udało się sprawdzić danych nabywcy pro-formy";
    try {
        // Joins two single rows by id, the fresh copy and its source, each tied to the company.
        // Name and type come from the copy, which is what will be issued; the number comes from
        // the pro-forma, the document the user has to correct.
        auto st = conn.prepare(
            "SELECT copy.contractor_name, copy.invoice_type, source.invoice_number FROM invoices copy, invoices source "
            "WHERE copy.id = ? AND copy.company_id = ? AND source.id = ? AND source.company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        st->bind(3, proforma_id);
        st->bind(4, company_id);
        // No row means the copy or the pro-forma cannot be found, which counts as a failure and
        // not as a pass.
        if (!st->executeStep()) return std::unexpected(util::log_and_err(context, "no copy or pro-forma row"));
        const auto name = st->getColumn(0);
        // A simplified invoice may go without a buyer name. For other types the name must be
        // neither NULL nor blank, so a name made of spaces is refused too.
        if (st->getColumn(1).getString() == "SIMPLIFIED" ||
            (!name.isNull() && !util::text_util::is_blank(name.getString())))
            return {};
        return std::unexpected(fmt::format(
            "Pro-forma {} nie ma nabywcy, a faktura musi go mieć. Wpisz kontrahenta w pro-formie i przekształć ją "
            "ponownie.",
            st->getColumn(2).getString()));
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

}  // namespace

// Turns a pending pro-forma into an invoice by copying it and then adjusting the copy. Date and
// status are checked before anything is written; buyer, type, payment and links are handled in the
// after_write step, which gets the id of the new invoice. An error from that step undoes the copy,
// so the pro-forma stays pending and can be converted later.
util::Result<invoices::CreateInvoiceResult> convert_proforma_to_invoice_core(
    const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id, std::int64_t proforma_id,
    const db::models::ConvertProformaRequest& request) {
    // The payment date is stored as the invoice's own: a calendar date, nothing else.
    if (request.payment_date && !is_calendar_date(*request.payment_date))
        return std::unexpected(fmt::format("Nieprawidłowa data płatności: '{}'. Oczekiwany format: YYYY-MM-DD",
                                           *request.payment_date));
    // 1. Only a pending pro-forma converts.
    auto status = load_proforma_status(pool, company_id, proforma_id);
    if (!status) return std::unexpected(std::move(status.error()));
    if (auto ok = require_pending(*status, "przekształcić"); !ok) return std::unexpected(std::move(ok.error()));

    // 2 to 6. The copy and the writes that make it the pro-forma's invoice, in the copy's own
    // transaction: any failure rolls the new invoice back with them.
    const invoices::InTransactionStep conversion{
        .run = {},
        .settles_number = false,
        .after_write = [&](db::Connection& conn, std::int64_t invoice_id) -> util::Result<void> {
            // Has to run before the type is changed, because it looks at the copied type: a
            // SIMPLIFIED copy passes without a name, but once set to ADVANCE it would be refused.
            if (auto ok = require_buyer(conn, company_id, proforma_id, invoice_id); !ok) return ok;
            // Only the advance target rewrites the type; otherwise the copy keeps the one it was
            // stored with.
            if (request.target_type == db::models::ProformaConvertTarget::advance) {
                auto ok = write_new_invoice(
                    conn, "UPDATE invoices SET invoice_type = 'ADVANCE' WHERE id = ? AND company_id = ?",
                    "Nie udało się ustawić typu faktury na zaliczkową",
                    "convert_proforma: ustawienie typu ADVANCE nie trafiło w fakturę id={}", invoice_id,
                    [&](SQLite::Statement& st) {
                        st.bind(1, invoice_id);
                        st.bind(2, company_id);
                    });
                if (!ok) return ok;
            }
            // A payment date also marks the invoice as paid, in both flags and in one statement,
            // so a date is not stored here without them. Without a date this step leaves the
            // payment columns as the copy has them.
            if (request.payment_date) {
                auto ok = write_new_invoice(
                    conn,
                    "UPDATE invoices SET is_paid = 1, internal_is_paid = 1, payment_date = ? WHERE id = ? AND "
                    "company_id = ?",
                    "Nie udało się zapisać daty płatności",
                    "convert_proforma: zapis daty płatności nie trafił w fakturę id={}", invoice_id,
                    [&](SQLite::Statement& st) {
                        st.bind(1, *request.payment_date);
                        st.bind(2, invoice_id);
                        st.bind(3, company_id);
                    });
                if (!ok) return ok;
            }
            // The invoice's half of the link; the statement after it writes the pro-forma's half.
            // Both are in one transaction, so neither can be stored alone.
            auto linked = write_new_invoice(
                conn, "UPDATE invoices SET parent_proforma_id = ? WHERE id = ? AND company_id = ?",
                "Nie udało się powiązać faktury z pro-formą", "convert_proforma: powiązanie nie trafiło w fakturę id={}",
                invoice_id, [&](SQLite::Statement& st) {
                    st.bind(1, proforma_id);
                    st.bind(2, invoice_id);
                    st.bind(3, company_id);
                });
            if (!linked) return linked;
            // The status read at the start came before this transaction, so the condition here
            // settles a race. If two conversions both saw pending, the first changes 1 row; the
            // second changes 0, returns an error, and its copy is rolled back, leaving one invoice
            // for the pro-forma.
            auto realized = write(conn,
                                  "UPDATE invoices SET proforma_status = 'realized', realized_as_invoice_id = ? WHERE "
                                  "id = ? AND company_id = ? AND proforma_status = 'pending'",
                                  [&](SQLite::Statement& st) {
                                      st.bind(1, invoice_id);
                                      st.bind(2, proforma_id);
                                      st.bind(3, company_id);
                                  });
            if (!realized)
                return std::unexpected(
                    util::log_and_err("Nie udało się oznaczyć pro-formy jako zrealizowanej", realized.error()));
            if (*realized != 1)
                return std::unexpected(std::string("Pro-forma została już przekształcona przez inną operację"));
            return {};
        },
    };
    // The step is a local object whose lambda refers to the arguments of this function, so it must
    // be used before this call returns.
    return invoices::copy_invoice_core_inner(pool, rates, company_id, proforma_id, invoices::CopyDates{}, true,
                                             &conversion);
}

// Keeps pro-formas out of the ordinary invoice edit, which would bypass the pending check of
// update_proforma_core. Only a row found with the kind "proforma" is refused. An unknown id, or
// one of another company, passes here without an error, so success does not prove that the invoice
// exists.
util::Result<void> ensure_not_proforma_for_invoice_edit(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id) {
    constexpr std::string_view context = "Nie udało się sprawdzić rodzaju dokumentu";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT document_kind FROM invoices WHERE id = ? AND company_id = ?");
        st->bind(1, invoice_id);
        st->bind(2, company_id);
        if (st->executeStep() && st->getColumn(0).getString() == "proforma") {
            logger()->warn("update_invoice: odrzucono edycję pro-formy id={}", invoice_id);
            return std::unexpected(std::string("Pro-formę edytuje się w zakładce Pro-formy."));
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    return {};
}

const records::RecordSpec<ProformaWithRealizedInvoice>& ProformaWithRealizedInvoice::json_spec() {
    using records::field;
    using P = ProformaWithRealizedInvoice;
    // Built on the first call and shared afterwards; the language guards this initialisation
    // against concurrent first calls, and the returned reference stays valid until the program
    // ends.
    static const auto spec = records::record_spec<P>("ProformaWithRealizedInvoice", field("proforma", &P::proforma),
                                                     field("realized_invoice", &P::realized_invoice));
    return spec;
}

}  // namespace fakton::commands::proformas
