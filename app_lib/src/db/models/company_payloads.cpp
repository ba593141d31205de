/*
 * Creates, changes and reads company_config rows on behalf of the company commands. A request is
 * checked and normalised first, then written by a single INSERT or UPDATE, and the answer is the
 * row read back over the same connection. An update gathers its columns in a ColumnSet, so a
 * request refused at any check leaves the row untouched. Fields absent from an update keep their
 * stored values, apart from those that depend on another field, such as numbering periods and
 * address lines. Numbering rules, today's date and token encryption come in through
 * CompanyRequestServices.
 */
#include "db/models/company_payloads.hpp"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "tables/country_codes.hpp"
#include "db/models/address.hpp"
#include "db/pool.hpp"
#include "util/util.hpp"

namespace fakton::db::models {

namespace {

// The one answer both for a row that does not exist and, in an update, for one that is no longer
// active.
constexpr const char* kGone = "Firma nie istnieje lub została usunięta";

util::Result<PooledConnection> connect(const Pool& pool) { return pool.acquire(); }

// Binds NULL for an absent value, so that absent and empty text stay different in the table.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// One column of the stored row; none when the row does not exist. `context` opens the
// message of a failed read.
util::Result<std::optional<std::optional<std::string>>> read_text_column(Connection& conn, std::int64_t id,
                                                                         const char* sql, std::string_view context) {
    try {
        SQLite::Statement st(conn.db(), sql);
        st.bind(1, id);
        // The outer optional stands for the row and the inner one for the column, so this empty
        // result means that no row has the id.
        if (!st.executeStep()) return std::optional<std::optional<std::string>>{};
        // std::in_place makes a present outer optional around an empty inner one: the row exists
        // and its column is NULL. A plain {} would report a missing row instead.
        if (st.getColumn(0).isNull()) return std::optional<std::optional<std::string>>(std::in_place);
        return std::optional<std::optional<std::string>>(st.getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// The same, for a column that a missing row makes an error.
util::Result<std::optional<std::string>> read_existing(Connection& conn, std::int64_t id, const char* sql,
                                                       std::string_view context) {
    auto value = read_text_column(conn, id, sql, context);
    if (!value) return std::unexpected(std::move(value.error()));
    auto& row = *value;
    // Only the missing row becomes an error; a NULL column is still passed on as an empty
    // optional, for the caller to replace.
    if (!row) return std::unexpected(std::string(kGone));
    return std::move(*row);
}

// The stored address parts that an update may have to combine with those of the request. A line
// that is NULL in the table is absent here.
struct StoredAddress {
    std::string country_code;
    std::optional<std::string> line1;
    std::optional<std::string> line2;
};

// Reads the three columns in one query, so the country code and the lines come from the same state
// of the row.
util::Result<StoredAddress> read_address(Connection& conn, std::int64_t id) {
    constexpr std::string_view context = "Nie udało się odczytać adresu firmy";
    try {
        SQLite::Statement st(conn.db(),
                             "SELECT country_code, address_line1, address_line2 FROM company_config WHERE id = ?");
        st.bind(1, id);
        if (!st.executeStep()) return std::unexpected(std::string(kGone));
        StoredAddress a;
        a.country_code = st.getColumn(0).getString();
        // The test for NULL is needed because getString would turn NULL into empty text, and the
        // line would then count as given.
        if (!st.getColumn(1).isNull()) a.line1 = st.getColumn(1).getString();
        if (!st.getColumn(2).isNull()) a.line2 = st.getColumn(2).getString();
        return a;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// The columns an update writes, by their fixed names; no value writes NULL.
using ColumnValue = std::variant<std::monostate, std::string, std::int64_t>;

// Collects the columns of one UPDATE together with their values. assignments() and bind() walk the
// same list in the same order, which is what ties each placeholder to its value, so nothing may be
// added between the two calls. Column names become part of the SQL text and are kept as bare
// pointers; they have to be string literals, never text from a request.
class ColumnSet {
public:
    void text(const char* column, std::string value) { values_.emplace_back(column, std::move(value)); }
    void optional_text(const char* column, std::optional<std::string> value) {
        if (value)
            text(column, std::move(*value));
        else
            null(column);
    }
    void integer(const char* column, std::int64_t value) { values_.emplace_back(column, value); }
    void null(const char* column) { values_.emplace_back(column, std::monostate{}); }
    [[nodiscard]] bool empty() const { return values_.empty(); }

    // Each entry ends in a comma and a space, so the caller must follow with one more assignment.
    // With nip and krs in the set this gives "nip = ?, krs = ?, ".
    [[nodiscard]] std::string assignments() const {
        std::string sql;
        for (const auto& [column, value] : values_) sql += std::string(column) + " = ?, ";
        return sql;
    }
    // Binds from index 1 on; gives the next free index.
    int bind(SQLite::Statement& st) const {
        // SQLite counts placeholders from 1. With two entries the loop binds 1 and 2 and returns
        // 3, the index of the first placeholder after the assignments.
        int i = 1;
        for (const auto& entry : values_) {
            const ColumnValue& value = entry.second;
            if (const auto* s = std::get_if<std::string>(&value))
                st.bind(i, *s);
            else if (const auto* n = std::get_if<std::int64_t>(&value))
                st.bind(i, *n);
            else
                st.bind(i);
            ++i;
        }
        return i;
    }

private:
    std::vector<std::pair<const char*, ColumnValue>> values_;
};

// Reads a full profile for the public functions below. It selects every column because
// row_to_config looks them up by name, and it does not filter on is_active, so an inactive profile
// can be read too.
util::Result<CompanyConfig> read_row(Connection& conn, std::int64_t id) {
    try {
        auto st = conn.prepare("SELECT * FROM company_config WHERE id = ?");
        st->bind(1, id);
        if (!st->executeStep()) return std::unexpected(std::string(kGone));
        return row_to_config(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// Takes a connection from the pool just for this read; a failure to get one is returned as the
// error.
util::Result<CompanyConfig> read_company_row(const Pool& pool, std::int64_t id) {
    auto conn = connect(pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return read_row(**conn, id);
}

// For a caller that already holds a connection: the read runs on it, without taking a second one
// from the pool, and sees what that connection has written but not yet committed.
util::Result<CompanyConfig> read_company_row(Connection& conn, std::int64_t id) { return read_row(conn, id); }

// Inserts a profile and returns it as stored. Columns that the INSERT does not name, such as the
// environment and the sequence counters, get the table's own defaults, which is why the row is
// read back instead of being built from the payload.
util::Result<CompanyConfig> create_company_row(const Pool& pool, const CreateCompanyPayload& p) {
    std::string country = "PL";
    if (p.country_code) {
        auto normalized = tables::country_codes::normalize_country_code(*p.country_code);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        country = std::move(*normalized);
    }
    // The country has to be settled first, because the rules for the free lines depend on it. Both
    // checks come before a connection is taken, so a refused request does not occupy one.
    auto lines = normalize_free_address_lines(country, p.address_line1, p.address_line2);
    if (!lines) return std::unexpected(std::move(lines.error()));

    auto conn = connect(pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    std::int64_t id = 0;
    try {
        SQLite::Statement st(
            conn->db(),
            "INSERT INTO company_config (company_name, nip, regon, krs, street, building_number, apartment_number, "
            "postal_code, city, country_code, address_line1, address_line2, email, phone, invoice_number_pattern, "
            "download_filename_pattern, accent_color) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // The numbers follow the order of the column list above; a column added in the middle
        // shifts every index after it.
        st.bind(1, p.company_name);
        st.bind(2, p.nip);
        bind_optional(st, 3, p.regon);
        bind_optional(st, 4, p.krs);
        st.bind(5, p.street);
        st.bind(6, p.building_number);
        bind_optional(st, 7, p.apartment_number);
        st.bind(8, p.postal_code);
        st.bind(9, p.city);
        st.bind(10, country);
        // The normalised lines are stored, not the ones in the payload.
        bind_optional(st, 11, lines->line1);
        bind_optional(st, 12, lines->line2);
        bind_optional(st, 13, p.email);
        bind_optional(st, 14, p.phone);
        // value_or builds a temporary string here. That works because bind copies the text; a
        // binding without a copy would be left pointing at freed memory when the statement runs.
        st.bind(15, p.invoice_number_pattern.value_or(kDefaultInvoiceNumberPattern));
        st.bind(16, p.download_filename_pattern.value_or(kDefaultDownloadFilenamePattern));
        st.bind(17, std::string(records::to_code(p.accent_color.value_or(records::AccentColor::blue))));
        st.exec();
        // SQLite keeps the last row id per connection, so it must be asked on the connection that
        // ran the INSERT and before another insert there.
        id = conn->db().getLastInsertRowid();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return read_row(**conn, id);
}

// Handles both update commands: checks every given field, collects the resulting columns and
// writes them with one UPDATE at the end. Every early return happens before that statement, so an
// error from a check means that nothing has changed. The checks read stored values where a rule
// concerns the row as it will be after the update.
util::Result<CompanyConfig> update_company_row(const Pool& pool, std::int64_t id, const UpdateCompanyConfigPayload& p,
                                               CompanyUpdateCommand command, const CompanyRequestServices& services) {
    const bool full = command == CompanyUpdateCommand::update_company;
    // Presence alone is refused, whatever the value: even disable_correction_numbering set to
    // false ends the other command with this error.
    if (!full && (p.correction_number_pattern || p.next_correction_sequence || p.disable_correction_numbering))
        return std::unexpected(std::string("Pola numeracji korygujących są obsługiwane przez update_company"));

    auto conn = connect(pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // A reference into the pooled connection; conn has to stay alive for as long as c is used,
    // here to the end of the function.
    Connection& c = **conn;
    ColumnSet set;

    // Points at the payload's optionals instead of copying them. These columns are written exactly
    // as given.
    const std::pair<const char*, const std::optional<std::string>*> identity[] = {
        {"company_name", &p.company_name}, {"nip", &p.nip},
        {"regon", &p.regon},               {"krs", &p.krs},
        {"street", &p.street},             {"building_number", &p.building_number},
        {"apartment_number", &p.apartment_number}, {"postal_code", &p.postal_code},
        {"city", &p.city}};
    // An absent field is skipped, while an empty one is written as empty text; this loop cannot
    // set a column to NULL.
    for (const auto& [column, value] : identity)
        if (*value) set.text(column, **value);

    std::optional<std::string> country;
    if (p.country_code) {
        // The normaliser for updates takes the stored code along with the new one. A NULL column
        // is handed over as empty text, and a missing row ends the update here.
        auto stored = read_existing(c, id, "SELECT country_code FROM company_config WHERE id = ?",
                                    "Nie udało się odczytać kodu kraju firmy");
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto normalized =
            tables::country_codes::normalize_country_code_for_update(*p.country_code, stored->value_or(""));
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        country = std::move(*normalized);
        set.text("country_code", *country);
    }

    // A new country alone also leads here, since it can change which rules hold for the lines.
    if (p.country_code || p.address_line1 || p.address_line2) {
        auto stored = read_address(c, id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // The code that the row will have after the update: the normalised new one, or else the
        // stored one.
        const std::string code = country.value_or(stored->country_code);
        std::optional<FreeAddressLines> lines;
        // For a Polish code only the request's own lines are considered, so lines left over from a
        // foreign address are not carried along.
        if (is_polish_country_code(code)) {
            lines = FreeAddressLines{p.address_line1, p.address_line2};
        } else if (p.address_line1 || p.address_line2) {
            // The lines are checked as a pair, so the one that was not sent is filled in from the
            // row. With "A" and "B" stored and a request for only a second line "C", the pair is
            // "A" and "C". When just the country changes to a foreign one, this branch is skipped
            // and the stored lines stay as they are.
            lines = FreeAddressLines{p.address_line1 ? p.address_line1 : stored->line1,
                                     p.address_line2 ? p.address_line2 : stored->line2};
        }
        if (lines) {
            auto cleaned = normalize_free_address_lines(code, lines->line1, lines->line2);
            if (!cleaned) return std::unexpected(std::move(cleaned.error()));
            // Both columns are written even if one line was sent, and a line that comes out absent
            // is set to NULL.
            set.optional_text("address_line1", cleaned->line1);
            set.optional_text("address_line2", cleaned->line2);
        }
    }

    if (p.email) set.text("email", *p.email);
    if (p.phone) set.text("phone", *p.phone);
    if (p.ksef_environment) set.text("ksef_environment", std::string(records::to_code(*p.ksef_environment)));

    // A pattern that the service refuses stops the whole update, including fields that were
    // accepted above.
    if (p.invoice_number_pattern) {
        if (!services.pattern_is_valid(*p.invoice_number_pattern))
            return std::unexpected(std::string(
                "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})"));
        set.text("invoice_number_pattern", *p.invoice_number_pattern);
    }
    if (p.download_filename_pattern) set.text("download_filename_pattern", *p.download_filename_pattern);

    // The regular pattern after the update: the given one, else the stored one.
    auto regular_pattern = [&]() -> util::Result<std::string> {
        // The new pattern goes first because the checks concern the row after the update.
        // Comparing with the stored pattern would miss a correction pattern equal to the regular
        // one in the same request.
        if (p.invoice_number_pattern) return *p.invoice_number_pattern;
        auto stored = read_existing(c, id, "SELECT invoice_number_pattern FROM company_config WHERE id = ?",
                                    "Nie udało się pobrać wzorca numeracji faktur");
        if (!stored) return std::unexpected(std::move(stored.error()));
        return stored->value_or("");
    };
    // The date is asked for once, so the invoice and correction periods agree even if midnight
    // passes during the call. The empty date is never used: each use below requires one of the
    // four fields tested here.
    const std::chrono::year_month_day today =
        (p.next_invoice_sequence || p.invoice_number_pattern || p.correction_number_pattern || p.next_correction_sequence)
            ? services.today()
            : std::chrono::year_month_day{};

    // Setting the next number also sets its period to the current one under the pattern that will
    // apply, so the number counts for today's period and not for an older one. The smallest number
    // accepted is 1; 0 is refused.
    if (p.next_invoice_sequence) {
        if (*p.next_invoice_sequence < 1) return std::unexpected(std::string("Numer sekwencyjny musi być >= 1"));
        auto pattern = regular_pattern();
        if (!pattern) return std::unexpected(std::move(pattern.error()));
        set.integer("next_invoice_sequence", *p.next_invoice_sequence);
        set.text("last_sequence_period", services.current_period(*pattern, today));
    } else if (p.invoice_number_pattern) {
        // The period is worked out from the pattern, so a new pattern needs a new period even
        // though the sequence number itself stays.
        set.text("last_sequence_period", services.current_period(*p.invoice_number_pattern, today));
    }

    // Switching off wins over the other two correction fields: if they are in the same request
    // they are neither checked nor written. A value of false acts like an absent one.
    if (full && p.disable_correction_numbering.value_or(false)) {
        set.null("correction_number_pattern");
        set.null("next_correction_sequence");
        set.null("last_correction_period");
    } else if (full) {
        if (p.correction_number_pattern) {
            if (!services.pattern_is_valid(*p.correction_number_pattern))
                return std::unexpected(std::string("Wzorzec numeracji korygujących musi zawierać dokładnie jeden symbol "
                                                   "sekwencji ({N}, {NN} lub {NNN})"));
            auto regular = regular_pattern();
            if (!regular) return std::unexpected(std::move(regular.error()));
            // The comparison is on exact text. With "FV/{YYYY}/{MM}/{NNN}" as the regular pattern,
            // the same text is refused for corrections, while "KOR/{YYYY}/{MM}/{NNN}" differs and
            // passes this test.
            if (*regular == *p.correction_number_pattern)
                return std::unexpected(std::string("Wzorzec korygujących musi się różnić od wzorca faktur regularnych"));
            set.text("correction_number_pattern", *p.correction_number_pattern);
        }
        if (p.next_correction_sequence) {
            if (*p.next_correction_sequence < 1)
                return std::unexpected(std::string("Numer sekwencyjny korygujących musi być >= 1"));
            // The period follows the correction pattern from this request if there is one, else
            // the stored one.
            std::optional<std::string> pattern = p.correction_number_pattern;
            if (!pattern) {
                auto stored = read_text_column(c, id, "SELECT correction_number_pattern FROM company_config WHERE id = ?",
                                               "Nie udało się pobrać wzorca numeracji korygujących");
                if (!stored) return std::unexpected(std::move(stored.error()));
                // A missing row and a NULL column both leave pattern empty here. The missing row
                // is not reported at this point; the UPDATE below finds it when it changes no row.
                if (auto& row = *stored) pattern = *row;
            }
            set.integer("next_correction_sequence", *p.next_correction_sequence);
            // Without a correction pattern there is no period to restart.
            if (pattern) set.text("last_correction_period", services.current_period(*pattern, today));
        } else if (p.correction_number_pattern) {
            // As with regular invoices, a new pattern renews the period and leaves the stored
            // sequence number alone.
            set.text("last_correction_period", services.current_period(*p.correction_number_pattern, today));
        }
    }

    if (p.accent_color) set.text("accent_color", std::string(records::to_code(*p.accent_color)));
    // An empty token removes the stored one: the encryption of "" would count as a token.
    if (p.ksef_token) {
        // The column gets empty text, not NULL, and the encryption service is not called.
        if (p.ksef_token->empty()) {
            set.text("ksef_token_encrypted", std::string());
        } else {
            // Only the sealed form enters the column set. If sealing fails, the update ends with
            // that error and the earlier token remains stored.
            auto sealed = services.seal_token(*p.ksef_token);
            if (!sealed) return std::unexpected(std::move(sealed.error()));
            set.text("ksef_token_encrypted", *sealed);
        }
    }

    // Without any column there is nothing to write, so the row is returned as it stands and
    // updated_at does not move.
    if (set.empty()) return read_row(c, id);

    const std::string_view failure = full ? "Nie udało się zaktualizować danych firmy"
                                          : "Nie udało się zaktualizować konfiguracji firmy";
    try {
        // The assignment of updated_at follows the trailing comma left by assignments() and
        // completes the list, so every write also renews the time. The condition on is_active
        // keeps inactive profiles from being changed.
        SQLite::Statement st(c.db(), "UPDATE company_config SET " + set.assignments() +
                                         "updated_at = datetime('now') WHERE id = ? AND is_active = 1");
        // The inner call runs first: it binds the collected values and returns the next index,
        // which is that of the id. With two columns set, the id is bound at 3.
        st.bind(set.bind(st), id);
        // SQLite counts the rows matched by WHERE, even when the new values equal the old ones, so
        // zero means that no active row has this id.
        if (st.exec() == 0) return std::unexpected(std::string(kGone));
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(failure, e.what()));
    }
    // Read back so that the caller gets the normalised values and the new updated_at.
    return read_row(c, id);
}

// The JSON keys accepted when a profile is created. There is none for the token, the environment,
// the sequence counters or the correction numbering; those are set through an update.
const records::RecordSpec<CreateCompanyPayload>& CreateCompanyPayload::json_spec() {
    using P = CreateCompanyPayload;
    static const auto spec =
        records::record_spec<P>("CreateCompanyPayload",                                                      //
                                records::field("company_name", &P::company_name),                            //
                                records::field("nip", &P::nip),                                              //
                                records::field("street", &P::street),                                        //
                                records::field("building_number", &P::building_number),                      //
                                records::field("postal_code", &P::postal_code),                              //
                                records::field("city", &P::city),                                            //
                                records::field("regon", &P::regon),                                          //
                                records::field("krs", &P::krs),                                              //
                                records::field("apartment_number", &P::apartment_number),                    //
                                records::field("country_code", &P::country_code),                            //
                                records::field("address_line1", &P::address_line1),                          //
                                records::field("address_line2", &P::address_line2),                          //
                                records::field("email", &P::email),                                          //
                                records::field("phone", &P::phone),                                          //
                                records::field("invoice_number_pattern", &P::invoice_number_pattern),        //
                                records::field("download_filename_pattern", &P::download_filename_pattern),  //
                                records::field("accent_color", &P::accent_color));
    return spec;
}

// One description serves both update commands, so the three correction keys are part of it in
// either case; update_company_row is what refuses them for the command that does not handle them.
const records::RecordSpec<UpdateCompanyConfigPayload>& UpdateCompanyConfigPayload::json_spec() {
    using P = UpdateCompanyConfigPayload;
    static const auto spec = records::record_spec<P>(
        "UpdateCompanyConfigPayload",                                                      //
        records::field("company_name", &P::company_name),                                  //
        records::field("nip", &P::nip),                                                    //
        records::field("regon", &P::regon),                                                //
        records::field("krs", &P::krs),                                                    //
        records::field("street", &P::street),                                              //
        records::field("building_number", &P::building_number),                            //
        records::field("apartment_number", &P::apartment_number),                          //
        records::field("postal_code", &P::postal_code),                                    //
        records::field("city", &P::city),                                                  //
        records::field("country_code", &P::country_code),                                  //
        records::field("address_line1", &P::address_line1),                                //
        records::field("address_line2", &P::address_line2),                                //
        records::field("email", &P::email),                                                //
        records::field("phone", &P::phone),                                                //
        records::field("ksef_token", &P::ksef_token),                                      //
        records::field("ksef_environment", &P::ksef_environment),                          //
        records::field("invoice_number_pattern", &P::invoice_number_pattern),              //
        records::field("download_filename_pattern", &P::download_filename_pattern),        //
        records::field("next_invoice_sequence", &P::next_invoice_sequence),                //
        records::field("correction_number_pattern", &P::correction_number_pattern),        //
        records::field("next_correction_sequence", &P::next_correction_sequence),          //
        records::field("disable_correction_numbering", &P::disable_correction_numbering),  //
        records::field("accent_color", &P::accent_color));
    return spec;
}

}  // namespace fakton::db::models
