/*
 * Changes the read and paid flags of invoices and counts the unread ones, always within the active
 * company. Each command reads its arguments first, then requires a company, then runs one SQL
 * statement; a failure at any step returns before the next. The updates share run_update, whose
 * row count decides what follows: the marking commands treat zero rows as nothing to announce,
 * while set_invoice_paid treats it as an error. Events go out after a successful update, so a
 * failed emit is only logged and the command still succeeds.
 */
#include "commands/invoices/flags.hpp"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/invoices/list.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "ksef/types.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

using nlohmann::ordered_json;

auto flags_logger() { return util::log::get("app_lib::commands::invoices::flags"); }

// One UPDATE with `bind` filling its placeholders; the rows changed, or the context's sentence.
template <class Bind>
util::Result<int> run_update(const db::Pool& pool, const std::string& sql, std::string_view context, Bind bind) {
    // A failed acquire comes back as a value, while prepare, bind and exec report by exception,
    // hence the two error paths. The connection is declared outside the try block and so outlives
    // the statement prepared on it.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        bind(*st);
        // SQLite counts the rows the WHERE clause matched, even when the new value equals the old
        // one. A caller that wants only real changes must exclude rows already in the target state
        // in its own SQL.
        return st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// What differs between the two list commands.
struct BulkFlag {
    std::string_view command;
    std::string_view flag_arg;  // "isRead"
    std::string_view column;    // fixed column name, never from input
    std::string_view log_key;   // "is_read"
    // The error sentence for setting the flag to true; context_clear is the one for setting it to
    // false.
    std::string_view context_set;
    std::string_view context_clear;
    std::string_view event;
    std::string_view emit_warning;
};

constexpr BulkFlag kBulkRead{"mark_invoices_read",
                             "isRead",
                             "is_read",
                             "is_read",
                             "Nie udało się oznaczyć faktur jako przeczytanych",
                             "Nie udało się oznaczyć faktur jako nieprzeczytanych",
                             "invoice:read-status-changed",
                             "Failed to emit invoice:read-status-changed after bulk mark-read: "};
constexpr BulkFlag kBulkPaid{"mark_invoices_paid",
                             "isPaid",
                             "internal_is_paid",
                             "is_paid",
                             "Nie udało się oznaczyć faktur jako zapłaconych",
                             "Nie udało się oznaczyć faktur jako niezapłaconych",
                             "invoice:paid-status-changed",
                             "Failed to emit invoice:paid-status-changed after bulk mark-paid: "};

nlohmann::json flag_payload(const BulkFlag& flag, std::int64_t invoice_id, bool value) {
    // The comparison is on the column's text, and every flag other than kBulkRead gets the paid
    // payload. A third BulkFlag would need its own branch here.
    if (flag.column == kBulkRead.column)
        return records::to_json_value(ksef::InvoiceReadStatusChangedPayload{invoice_id, value});
    return records::to_json_value(ksef::InvoicePaidStatusChangedPayload{invoice_id, value});
}

util::Result<ordered_json> mark_invoices(const app_state::AppState& state, core_events::WindowEmitter& window,
                                         const nlohmann::json& args, const BulkFlag& flag) {
    auto ids = records::read_ipc_arg<std::vector<std::int64_t>>(args, "ids", flag.command);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto value = records::read_ipc_arg<bool>(args, flag.flag_arg, flag.command);
    if (!value) return std::unexpected(std::move(value.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));

    int changed = 0;
    // An empty list runs no statement and leaves the count at 0, so the function returns before
    // ids->front() is reached further down.
    if (!ids->empty()) {
        const db::Pool pool = state.db();
        // The whole list is one bound JSON array, so any length is one statement (and one
        // placeholder) that changes all matching rows or none.
        const std::string sql = "UPDATE invoices SET " + std::string(flag.column) +
                                " = ?1, updated_at = datetime('now') WHERE id IN (SELECT value FROM json_each(?2)) "
                                "AND company_id = ?3 AND " +
                                std::string(flag.column) + " != ?1";
        // Duplicate ids do no harm, since IN tests each row once. With ids [5,7,7] and isRead
        // true, where 5 is unread and 7 already read, the text bound is "[5,7,7]", only row 5
        // matches and the result is 1.
        const std::string id_list = nlohmann::json(*ids).dump();
        auto done = run_update(pool, sql, *value ? flag.context_set : flag.context_clear, [&](SQLite::Statement& st) {
            // ?1 stands twice in the SQL, as the new value and in the != test, so one bind serves
            // both; this is why the placeholders are numbered.
            st.bind(1, *value ? 1 : 0);
            st.bind(2, id_list);
            st.bind(3, *company_id);
        });
        if (!done) return std::unexpected(std::move(done.error()));
        changed = *done;
    }
    // Zero rows is a normal outcome here: unknown ids, another company's ids and rows already in
    // the target state all end in a warning and the answer 0, without an event.
    if (changed == 0) {
        flags_logger()->warn("{}: none of {} IDs updated — all already in target state ({}={}) or company mismatch",
                             flag.command, ids->size(), flag.log_key, *value);
        return ordered_json(0);
    }
    // The payload carries the first id of the request, which need not be a row that changed: for
    // [7,5] with 7 already read it names 7. A listener can't take it as the list of changed
    // invoices.
    if (auto sent = window.emit_to_all(flag.event, flag_payload(flag, ids->front(), *value)); !sent)
        flags_logger()->warn("{}{}", flag.emit_warning, sent.error());
    return ordered_json(static_cast<std::uint64_t>(changed));
}

}  // namespace

util::Result<ordered_json> get_unread_count(const app_state::AppState& state) {
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    const db::Pool pool = state.db();
    // An optional narrowing of the count. The same value decides both whether the condition is
    // added to the SQL and whether its parameters are bound, so the two tests of unit must stay in
    // step.
    const auto unit = read_podmiot3_filter(pool, *company_id);
    std::string sql =
        "SELECT COUNT(*) AS cnt FROM invoices WHERE is_read = 0 AND company_id = ? AND "
        "document_kind = 'invoice'";
    if (unit) sql += " AND " + podmiot3_condition(false);
    constexpr std::string_view context = "Nie udało się pobrać liczby nieprzeczytanych faktur";
    std::int64_t count = 0;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, *company_id);
        if (unit) {
            // The added condition brings two placeholders, both filled with the same unit. They
            // follow the company's in the text and are therefore numbers 2 and 3; a new
            // placeholder placed before them would shift these indexes.
            st->bind(2, *unit);
            st->bind(3, *unit);
        }
        if (!st->executeStep()) return std::unexpected(util::log_and_err(context, "brak wyniku"));
        count = st->getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    // Checked before the cast below, which would otherwise wrap silently: 4294967296 would be
    // reported as 0 unread.
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max()) {
        flags_logger()->error("Liczba nieprzeczytanych faktur wykroczyła poza zakres u32: {}", count);
        return std::unexpected(std::string("Liczba nieprzeczytanych faktur wykroczyła poza zakres u32"));
    }
    return ordered_json(static_cast<std::uint32_t>(count));
}

util::Result<ordered_json> mark_invoice_read(const app_state::AppState& state, core_events::WindowEmitter& window,
                                             const nlohmann::json& args) {
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", "mark_invoice_read");
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    // The condition is_read = 0 makes the row count mean "was unread until now", so repeating the
    // command neither touches updated_at nor sends a second event.
    auto changed = run_update(state.db(),
                              "UPDATE invoices SET is_read = 1, updated_at = datetime('now') WHERE id = ? AND "
                              "company_id = ? AND is_read = 0",
                              "Nie udało się oznaczyć faktury jako przeczytanej", [&](SQLite::Statement& st) {
                                  st.bind(1, *invoice_id);
                                  st.bind(2, *company_id);
                              });
    if (!changed) return std::unexpected(std::move(changed.error()));
    // An invoice already read can't be told from one that is missing or belongs to another
    // company, so all of these succeed with null and leave only a debug line.
    if (*changed == 0) {
        flags_logger()->debug("mark_invoice_read: invoice {} was already read or not found (company_id={})",
                              *invoice_id, *company_id);
        return ordered_json(nullptr);
    }
    if (auto sent = window.emit_to_all("invoice:read-status-changed", flag_payload(kBulkRead, *invoice_id, true));
        !sent)
        flags_logger()->warn("Failed to emit invoice:read-status-changed for invoice {}: {}", *invoice_id,
                             sent.error());
    return ordered_json(nullptr);
}

util::Result<ordered_json> mark_invoices_read(const app_state::AppState& state, core_events::WindowEmitter& window,
                                              const nlohmann::json& args) {
    return mark_invoices(state, window, args, kBulkRead);
}

util::Result<ordered_json> mark_invoices_paid(const app_state::AppState& state, core_events::WindowEmitter& window,
                                              const nlohmann::json& args) {
    return mark_invoices(state, window, args, kBulkPaid);
}

util::Result<ordered_json> set_invoice_paid(const app_state::AppState& state, const nlohmann::json& args) {
    auto invoice_id = records::read_ipc_arg<std::int64_t>(args, "id", "set_invoice_paid");
    if (!invoice_id) return std::unexpected(std::move(invoice_id.error()));
    auto paid = records::read_ipc_arg<bool>(args, "isPaid", "set_invoice_paid");
    if (!paid) return std::unexpected(std::move(paid.error()));
    auto company_id = state.require_company_id();
    if (!company_id) return std::unexpected(std::move(company_id.error()));
    // Unlike the bulk update, this one has no test of the current value. Setting paid on an
    // invoice already paid still matches its row, counts 1 and refreshes updated_at.
    auto changed = run_update(state.db(),
                              "UPDATE invoices SET internal_is_paid = ?, updated_at = datetime('now') WHERE id = ? "
                              "AND company_id = ?",
                              "Nie udało się zmienić statusu płatności faktury", [&](SQLite::Statement& st) {
                                  st.bind(1, *paid ? 1 : 0);
                                  st.bind(2, *invoice_id);
                                  st.bind(3, *company_id);
                              });
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Since the update matches whatever the current flag is, zero rows can only mean that no such
    // invoice exists in this company.
    if (*changed == 0) return std::unexpected(std::string("Faktura nie istnieje lub nie należy do aktywnej firmy"));
    return ordered_json(nullptr);
}

}  // namespace fakton::commands::invoices
