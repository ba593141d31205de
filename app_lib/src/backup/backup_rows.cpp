/*
 * Turns the row a statement currently stands on into the archive's records: JSON objects for
 * products and recurring schedules, structs for the rest. The readers written out here fetch each
 * column through `value_of`, which throws when the stored type or a NULL breaks the column's rule,
 * and `guarded` turns that into an error result. Templates, links and the main part of the receipt
 * data go to the readers of `db::models` instead. Nothing here steps the statement, so the caller
 * must have a row ready and its query must supply the columns under the names used.
 */
#include "backup/backup_rows.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "db/models/row_reader.hpp"
#include "util/json_input.hpp"
#include "util/log.hpp"

namespace fakton::backup {

namespace {

constexpr const char* kBackupRowsLogTarget = "app_lib::commands::backup";

// `Integer32` differs from `Integer` only by its range check; the value is read as 64 bits in both
// cases.
enum class Kind : std::uint8_t { Integer, Integer32, Real, Text, Flag };

// One column as the archive takes it; `key` when the archive names it otherwise.
struct Column {
    // Serves both as the column to look up in the row and, in `object_of`, as the JSON key.
    const char* name;
    Kind kind;
    // Off unless an entry says otherwise, so a column listed without it refuses NULL.
    bool nullable = false;
};

// The Polish words that complete the "oczekiwano: ..." message. Both integer kinds share one
// wording because a number out of range gets a message of its own.
std::string_view kind_text(Kind kind) {
    switch (kind) {
        case Kind::Integer:
        case Kind::Integer32:
            return "liczba całkowita";
        case Kind::Real:
            return "liczba";
        case Kind::Text:
            return "tekst";
        case Kind::Flag:
            return "wartość 0/1";
    }
    return "wartość";
}

// Throws rather than returning an error so that one bad column abandons the whole row from any
// depth; `guarded` catches it. A NULL in `name` reads "Nieprawidłowa wartość kolumny name: brak
// wartości (NULL)".
[[noreturn]] void refuse(const char* column, std::string_view why) {
    throw std::runtime_error(fmt::format("Nieprawidłowa wartość kolumny {}: {}", column, why));
}

// The column's value, or null for a NULL the column may hold; anything the schema rules out
// throws.
nlohmann::json value_of(SQLite::Statement& row, const Column& c) {
    const db::models::NamedColumn column(row, c.name);
    const db::models::ColumnValue& value = *column;
    // The type of the value stored in this row, which in SQLite may differ from the column's
    // declared type. It has to be read before any getter: the getters convert silently, so the
    // text 'abc' would come out as the integer 0, and after a conversion the reported type is no
    // longer reliable.
    const int type = value.getType();
    if (type == SQLITE_NULL) {
        if (c.nullable) return nullptr;
        refuse(c.name, "brak wartości (NULL)");
    }
    // Throws every time it is called, so the line after each check below runs only for a value of
    // the right type.
    const auto expected = [&] { refuse(c.name, fmt::format("oczekiwano: {}", kind_text(c.kind))); };
    switch (c.kind) {
        case Kind::Integer:
            if (type != SQLITE_INTEGER) expected();
            return value.getInt64();
        case Kind::Integer32: {
            if (type != SQLITE_INTEGER) expected();
            const std::int64_t wide = value.getInt64();
            // 2147483647 passes and 2147483648 is refused with "poza zakresem: 2147483648", so no
            // number that a 32-bit field can't hold gets into the archive.
            if (!std::in_range<std::int32_t>(wide)) refuse(c.name, fmt::format("poza zakresem: {}", wide));
            return wide;
        }
        case Kind::Real: {
            // A whole number may be stored as an integer even where a fraction is allowed, so both
            // types are accepted: 100 becomes 100.0.
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) expected();
            const double number = value.getDouble();
            // JSON has no such number.
            if (!std::isfinite(number)) return nullptr;
            return number;
        }
        case Kind::Text:
            // A BLOB is refused as well, not read as text.
            if (type != SQLITE_TEXT) expected();
            return value.getString();
        case Kind::Flag:
            if (type != SQLITE_INTEGER) expected();
            // Every integer other than 0 counts as true, so the archive holds a JSON boolean and
            // not the stored number.
            return value.getInt64() != 0;
    }
    // Reached only if `kind` holds none of the listed values. The return after it satisfies the
    // compiler, which doesn't know that the lambda never comes back.
    expected();
    return nullptr;
}

// Typed reads of single columns for the plain readers.
class Strict {
public:
    // Keeps a reference only, so it must not outlive the statement, and it reads whichever row the
    // statement stands on at the time of the call.
    explicit Strict(SQLite::Statement& row) : row_(row) {}
    std::int64_t i64(const char* c) const { return value_of(row_, {c, Kind::Integer}).get<std::int64_t>(); }
    std::string text(const char* c) const { return value_of(row_, {c, Kind::Text}).get<std::string>(); }
    bool flag(const char* c) const { return value_of(row_, {c, Kind::Flag}).get<bool>(); }
    std::optional<std::string> opt_text(const char* c) const {
        // The `true` lets NULL through as JSON null, which becomes no value. An empty string stays
        // an empty string, so the two remain distinct in the archive.
        auto v = value_of(row_, {c, Kind::Text, true});
        if (v.is_null()) return std::nullopt;
        return v.get<std::string>();
    }

private:
    SQLite::Statement& row_;
};

// The border between the throwing helpers and the callers' `Result`. It catches everything derived
// from `std::exception`, so errors thrown by SQLiteCpp or the JSON library, such as for a column
// the query lacks, come back as error text just like a refusal.
template <class F>
auto guarded(F read) -> util::Result<decltype(read())> {
    try {
        return read();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The first column that fails ends the object, so the order of `columns` decides which fault is
// reported. It doesn't decide the order of the keys, since `nlohmann::json` sorts them.
nlohmann::json object_of(SQLite::Statement& row, std::span<const Column> columns) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& c : columns) out[c.name] = value_of(row, c);
    return out;
}

// The size must match the entries: one entry too many doesn't compile, but one too few compiles
// and leaves a last column with a null name. `company_id` may be NULL here, unlike in the
// schedules' table.
constexpr std::array<Column, 20> kProductColumns{{
    {"id", Kind::Integer},
    {"company_id", Kind::Integer, true},
    {"name", Kind::Text},
    {"unit", Kind::Text, true},
    {"unit_net_price", Kind::Real},
    {"quantity", Kind::Real, true},
    {"vat_rate", Kind::Text},
    {"pkwiu", Kind::Text, true},
    {"gtu_code", Kind::Text, true},
    {"cn_code", Kind::Text, true},
    {"currency_code", Kind::Text},
    {"discount_percent", Kind::Real, true},
    {"description", Kind::Text, true},
    {"vat_exemption_reason_type", Kind::Text, true},
    {"vat_exemption_reason", Kind::Text, true},
    {"deposit_per_unit", Kind::Real, true},
    {"notes", Kind::Text, true},
    {"is_active", Kind::Flag},
    {"created_at", Kind::Text},
    {"updated_at", Kind::Text},
}};

// Every column of a schedule but `line_items_json`, which becomes `line_items`.
constexpr std::array<Column, 34> kRecurringColumns{{
    {"id", Kind::Integer},
    {"company_id", Kind::Integer},
    {"name", Kind::Text},
    {"interval_type", Kind::Text},
    {"interval_value", Kind::Integer32},
    {"day_of_month", Kind::Integer32},
    {"day_of_week", Kind::Integer32, true},
    {"prefer_business_day", Kind::Flag},
    {"end_date", Kind::Text, true},
    {"max_occurrences", Kind::Integer, true},
    {"occurrences_generated", Kind::Integer},
    {"next_occurrence_date", Kind::Text, true},
    {"last_generated_at", Kind::Text, true},
    {"last_generated_invoice_id", Kind::Integer, true},
    {"status", Kind::Text},
    {"mode", Kind::Text},
    {"contractor_id", Kind::Integer, true},
    {"bank_account_id", Kind::Integer, true},
    {"currency_code", Kind::Text},
    {"payment_method", Kind::Text, true},
    {"payment_description", Kind::Text, true},
    {"payment_days", Kind::Integer32, true},
    {"is_split_payment", Kind::Flag},
    {"use_iban", Kind::Flag, true},
    {"is_cash_accounting", Kind::Flag},
    {"is_self_billing", Kind::Flag},
    {"is_reverse_charge", Kind::Flag},
    {"invoice_type", Kind::Text},
    {"margin_procedure_type", Kind::Text, true},
    {"issue_place", Kind::Text, true},
    {"notes", Kind::Text, true},
    {"is_active", Kind::Flag},
    {"created_at", Kind::Text},
    {"updated_at", Kind::Text},
}};

}  // namespace

util::Result<nlohmann::json> product_row_to_json(SQLite::Statement& row) {
    return guarded([&] { return object_of(row, kProductColumns); });
}

util::Result<nlohmann::json> row_to_recurring_json(SQLite::Statement& row) {
    return guarded([&] {
        // Read ahead of the other columns and under the strict rule: a NULL or non-text value
        // fails the whole row, whereas text that doesn't parse costs only the lines.
        const std::string text = value_of(row, {"line_items_json", Kind::Text}).get<std::string>();
        nlohmann::json out = object_of(row, kRecurringColumns);
        auto lines = util::parse_json_input(text);
        if (lines) {
            out["line_items"] = std::move(*lines);
        } else {
            // The schedule still travels; its lines are lost, so the log says which.
            util::log::get(kBackupRowsLogTarget)
                ->warn("Recurring schedule id={} exported without its lines: line_items_json is no JSON ({})",
                       out["id"].get<std::int64_t>(), lines.error().message);
            // The key is written even when the lines are lost, so each exported schedule has
            // `line_items`.
            out["line_items"] = nlohmann::json::array();
        }
        return out;
    });
}

util::Result<db::models::InvoiceTemplate> row_to_invoice_template_export(SQLite::Statement& row) {
    // The template reader of the template commands reads the same columns with the same
    // checks and texts.
    return db::models::row_to_invoice_template(row);
}

// `company_id` is required along with the attachment's own columns, so the query must supply it
// under that name. Only `mime_type` may be NULL. The attachment's file isn't touched here.
util::Result<AttachmentMetadata> attachment_from_row(SQLite::Statement& row) {
    return guarded([&] {
        const Strict r(row);
        return AttachmentMetadata{
            .id = r.i64("id"),
            .invoice_id = r.i64("invoice_id"),
            .company_id = r.i64("company_id"),
            .attachment_type = r.text("attachment_type"),
            .filename = r.text("filename"),
            .original_name = r.text("original_name"),
            .mime_type = r.opt_text("mime_type"),
            .created_at = r.text("created_at"),
        };
    });
}

// The checks and error texts are those of the `db::models` reader, not of `value_of`; the same
// holds for the correction links below.
util::Result<db::models::InvoiceAdvanceLink> advance_link_from_row(SQLite::Statement& row) {
    return db::models::row_to_advance_link(row);
}

util::Result<db::models::InvoiceCorrectionLink> correction_link_from_row(SQLite::Statement& row) {
    return db::models::row_to_correction_link(row);
}

util::Result<UpoDataExport> upo_data_from_row(SQLite::Statement& row) {
    auto upo = db::models::row_to_upo_export(row);
    // Returns before `upo_xml` is read, so when both parts are bad the error of the receipt data
    // is the one reported. The query must select `upo_xml` in addition to the columns
    // `row_to_upo_export` reads.
    if (!upo) return std::unexpected(std::move(upo.error()));
    return guarded([&] { return UpoDataExport{.upo = std::move(*upo), .upo_xml = Strict(row).opt_text("upo_xml")}; });
}

util::Result<UpoRow> upo_row_from_row(SQLite::Statement& row) {
    return guarded([&] {
        const Strict r(row);
        // A field left out of such an initializer would compile and silently keep its default, 0
        // or empty, so a field added to the struct needs its line here too.
        return UpoRow{
            .id = r.i64("id"),
            .invoice_id = r.i64("invoice_id"),
            .ksef_reference_number = r.text("ksef_reference_number"),
            .upo_xml = r.opt_text("upo_xml"),
            .downloaded_at = r.text("downloaded_at"),
        };
    });
}

// The two storage dates, `last_sync_at` and `last_export_reference` may be NULL and then travel as
// no value; a NULL in any other column fails the row.
util::Result<SyncStateRow> sync_state_from_row(SQLite::Statement& row) {
    return guarded([&] {
        const Strict r(row);
        return SyncStateRow{
            .id = r.i64("id"),
            .company_id = r.i64("company_id"),
            .subject_type = r.text("subject_type"),
            .permanent_storage_hwm_date = r.opt_text("permanent_storage_hwm_date"),
            .last_permanent_storage_date = r.opt_text("last_permanent_storage_date"),
            .last_sync_at = r.opt_text("last_sync_at"),
            .last_export_reference = r.opt_text("last_export_reference"),
            .is_truncated = r.flag("is_truncated"),
            .total_synced_count = r.i64("total_synced_count"),
            .created_at = r.text("created_at"),
            .updated_at = r.text("updated_at"),
        };
    });
}

// None of the three columns may be NULL.
util::Result<SyncedNumberRow> synced_number_from_row(SQLite::Statement& row) {
    return guarded([&] {
        const Strict r(row);
        return SyncedNumberRow{
            .company_id = r.i64("company_id"),
            .ksef_number = r.text("ksef_number"),
            .synced_at = r.text("synced_at"),
        };
    });
}

}  // namespace fakton::backup
